/*
 * Loads a JVM library at run time and drives one virtual machine through the JNI invocation
 * interface. The calls build on each other: load() finds the entry point that create() calls, and
 * create() fills in vm_ and env_, which checkException() and destroy() use without a null check.
 */
#include "launcher/jvm.h"

#include "launcher/crash_logger.h"
#include "launcher/launch_error.h"
#include "native/path.h"

#include <dlfcn.h>

namespace launcher {

namespace {

constexpr char kCreateJavaVMSymbol[] = "JNI_CreateJavaVM";

} // namespace

Jvm::Jvm(CrashLogger* logger) : logger_(logger) {}

void Jvm::load(const native::Path& library)
{
    // An empty path would make dlopen hand back the program itself.
    void* handle = library.fullPath().empty()
                       ? nullptr
                       : ::dlopen(library.fullPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw LaunchError("No JVM library found!");

    create_java_vm_ = reinterpret_cast<CreateJavaVM>(::dlsym(handle, kCreateJavaVMSymbol));
    if (!create_java_vm_)
        throw LaunchError("No JNI_CreateJavaVM symbol found!");
}

void Jvm::create(const std::vector<std::string>& options)
{
    logger_->log("Creating JVM...");

    // Each JavaVMOption holds a bare pointer into its text, so the strings are first copied into
    // the member, which must not change while options_ is in use.
    option_texts_ = options;
    options_.clear();
    options_.reserve(option_texts_.size());
    for (std::string& text : option_texts_)
        options_.push_back(JavaVMOption{text.data(), nullptr});

    init_args_.version = kVersion;
    init_args_.nOptions = static_cast<jint>(options_.size());
    init_args_.options = options_.data();
    init_args_.ignoreUnrecognized = JNI_FALSE;

    // Both out pointers are checked as well, so a JNI_OK without a machine or an environment still
    // counts as a failure.
    if (create_java_vm_(&vm_, reinterpret_cast<void**>(&env_), &init_args_) != JNI_OK || !vm_ ||
        !env_)
    {
        throw LaunchError("Hmmm... JVM may created not correct!");
    }
    logger_->log("JVM created!");
}

void Jvm::checkException()
{
    if (!env_->ExceptionCheck())
        return;
    // Describing the exception also clears it, so it is no longer pending when the LaunchError
    // travels up.
    env_->ExceptionDescribe();
    throw LaunchError("JVM exception occurred!");
}

void Jvm::destroy()
{
    // From here on env_ must not be used: it belonged to the attachment that ends with this call.
    vm_->DetachCurrentThread();
    logger_->log("Thread detached!");
    vm_->DestroyJavaVM();
    logger_->log("JVM destroyed!");
}

} // namespace launcher
