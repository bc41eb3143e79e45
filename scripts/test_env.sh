# Sourced by the scripts that run tests: a scratch folder for everything the tests write, removed
# on exit, and the sanitizers' settings.

# Tests never touch the real system folders: logs, pipes and state go to a scratch folder.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvinta-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tmp" "$scratch/root" "$scratch/ipc"
# Tests that drop to another user still reach the pipes and temporary files.
chmod 0755 "$scratch"
chmod 1777 "$scratch/tmp" "$scratch/ipc"
export TMPDIR="$scratch/tmp" ORVINTA_ROOT="$scratch/root" ORVINTA_IPC_DIR="$scratch/ipc"
# scripts/run_isolated.sh knows the run's processes and sockets by this folder.
export ORVINTA_TEST_SCRATCH="$scratch"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

