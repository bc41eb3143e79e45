#ifndef LAUNCHER_JVM_H
#define LAUNCHER_JVM_H

#include <jni.h>

#include <string>
#include <vector>

namespace native {
class Path;
} // namespace native

namespace launcher {

class CrashLogger;

// The Java virtual machine of the process, reached through the invocation interface of the
// runtime's own libjvm. One per process: a runtime that has been created (or failed to be) cannot
// be created again. Every failure throws LaunchError.
class Jvm
{
public:
    // The interface version the launcher asks of the runtime (Java 10 and later).
    static constexpr jint kVersion = 0x000A0000;

    // |logger| must outlive the object.
    explicit Jvm(CrashLogger* logger);

    // Loads the runtime library and finds its entry. The library stays loaded for the life of
    // the process: a runtime cannot be unloaded.
    void load(const native::Path& library);

    // Creates the virtual machine with |options|, unknown options refused; the calling thread
    // becomes its first Java thread.
    void create(const std::vector<std::string>& options);

    // The calling thread's environment; valid after create().
    JNIEnv* env() const { return env_; }

    // Throws "JVM exception occurred!" when a Java exception is pending, after the runtime has
    // printed it to its error stream.
    void checkException();

    // Detaches the calling thread and destroys the virtual machine, which waits for the
    // application's other threads to end.
    void destroy();

private:
    using CreateJavaVM = jint (*)(JavaVM**, void**, void*);

    CrashLogger* logger_;
    CreateJavaVM create_java_vm_ = nullptr;
    JavaVM* vm_ = nullptr;
    JNIEnv* env_ = nullptr;
    // The argument block: the option texts and the entries that point into them.
    std::vector<std::string> option_texts_;
    std::vector<JavaVMOption> options_;
    JavaVMInitArgs init_args_{};

    Jvm(const Jvm&) = delete;
    Jvm& operator=(const Jvm&) = delete;
};

} // namespace launcher

#endif // LAUNCHER_JVM_H
