# Sourced by every script before it acts, so that each answers its command line alike:
#   script_help "$@"          -h or --help first: the script's opening comment (what it does and
#                             how it is called) on standard output, exit 0.
#   script_no_options "$@"    an argument that starts with "-" is named on one line, exit 2.
#   script_no_arguments "$@"  any argument is named on one line, exit 2.
#   script_build_folder "$@"  anything but one argument, the build folder, is named on one line,
#                             exit 2.
#   script_command "$@"       for a script that runs the command it is given: no command, or an
#                             option (a first argument that starts with "-"), is named on one
#                             line, exit 2; the command's own arguments are its own.
#   script_needs_test_env     without the scratch folder of scripts/test_env.sh (sourced by the
#                             caller's shell), one line, exit 2.
# Nothing else is done before these checks: no setup, no build.
#   script_in_own_namespace MARK
#                             whether this process runs in the mount namespace it made itself:
#                             MARK (what it put in the environment before it ran unshare, which
#                             keeps the pid) is its pid, its parent is outside the namespace, and
#                             no mount of the namespace propagates to another one.

script_help() {
  case ${1:-} in
    -h | --help)
      # The comment block after the "#!" line, without its "# " marks.
      sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
      exit 0
      ;;
  esac
}

script_no_options() {
  local argument
  for argument in "$@"; do
    if [[ $argument == -* ]]; then
      echo "$(basename "$0"): unknown option $argument (--help says what it takes)" >&2
      exit 2
    fi
  done
}

script_no_arguments() {
  if (($# > 0)); then
    echo "$(basename "$0"): takes no arguments, not '$1' (--help says what it does)" >&2
    exit 2
  fi
}

script_build_folder() {
  script_no_options "$@"
  if (($# != 1)); then
    echo "$(basename "$0"): takes the build folder, e.g. build/test (--help says more)" >&2
    exit 2
  fi
}

script_command() {
  if (($# == 0)); then
    echo "$(basename "$0"): takes the command to run (--help says more)" >&2
    exit 2
  fi
  if [[ $1 == -* ]]; then
    echo "$(basename "$0"): unknown option $1 (--help says what it takes)" >&2
    exit 2
  fi
}

script_needs_test_env() {
  if [ -z "${ORVINTA_TEST_SCRATCH:-}" ] || [ ! -d "$ORVINTA_TEST_SCRATCH" ]; then
    echo "$(basename "$0"): no scratch folder; source scripts/test_env.sh first" >&2
    exit 2
  fi
}

script_in_own_namespace() {
  local id parent device root point options rest
  [ "${1:-}" = "$$" ] || return 1
  [[ /proc/$$/ns/mnt -ef /proc/$PPID/ns/mnt ]] && return 1
  while read -r id parent device root point options rest; do
    [[ " ${rest%%- *}" == *" shared:"* ]] && return 1
  done </proc/self/mountinfo
  return 0
}
