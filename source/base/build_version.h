#ifndef BASE_BUILD_VERSION_H
#define BASE_BUILD_VERSION_H

// What this build is, fixed when it is built: the version that every native file of the product
// carries, and the source it was built from. Defined in a source file that the build writes
// (target build_version); outside a git checkout the branch is "unknown" and the commit 40 zeros.

namespace base {

extern const char kBuildVersion[];   // "0.7.0.14149"
extern const char kBuildGitBranch[]; // the branch name, "HEAD" when detached
extern const char kBuildGitCommit[]; // 40 lower-case hexadecimal digits

} // namespace base

#endif // BASE_BUILD_VERSION_H
