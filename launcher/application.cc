/*
 * Runs a Java program inside this process, from building the VM's options to destroying the VM.
 * run() checks that the VM library exists, then has launch() do the work on a thread with a large
 * stack and turns its result into the exit code. launch() catches whatever launchSteps() throws
 * and hands it to fail(), which logs one failure and writes the crash log. The steps depend on
 * their order: the arguments are split before jvmOptions() reads them, the library is loaded
 * before the VM is created, and main runs before the VM is destroyed.
 */
#include "launcher/application.h"

#include "base/strings/unicode.h"
#include "launcher/launch_error.h"
#include "native/directory.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <utility>

namespace launcher {

namespace {

// The desktop application's main class, in the VM's slash-separated form; set by the build.
constexpr char kMainClass[] = ORVINTA_LAUNCHER_MAIN_CLASS;
constexpr char kMainMethod[] = "main";
// The JNI descriptor of a method that takes an array of String and returns void; it must match the
// Java method exactly or the lookup fails.
constexpr char kMainSignature[] = "([Ljava/lang/String;)V";
constexpr char kStringClass[] = "java/lang/String";

// The thread that creates the VM becomes the VM's main Java thread; its native stack must hold
// what the application's main method needs, more than a default thread stack gives.
constexpr size_t kLaunchStackSize = 64 * 1024 * 1024;

const char* const kFixedOptions[] = {
    "-XX:+UseShenandoahGC",
    "-XX:+UnlockExperimentalVMOptions",
    "-XX:ShenandoahUncommitDelay=5000",
    "-XX:ShenandoahGuaranteedGCInterval=15000",
    "-XX:MaxHeapFreeRatio=12",
    "-XX:MinHeapFreeRatio=4",
    "-Xms128M",
    "-Xmx320M",
    "-Dprism.maxvram=512M",
};

// These let class path code (ALL-UNNAMED) reach into JavaFX packages by reflection. Name and value
// are joined by "=" because the VM takes one string per option through JNI.
const char* const kModuleOptions[] = {
    "--add-opens=javafx.graphics/com.sun.glass.ui=ALL-UNNAMED",
    "--add-opens=javafx.graphics/com.sun.javafx.tk=ALL-UNNAMED",
    "--add-opens=javafx.graphics/com.sun.javafx.scene.text=ALL-UNNAMED",
    "--add-opens=javafx.graphics/com.sun.javafx.geom=ALL-UNNAMED",
    "--add-opens=javafx.graphics/com.sun.javafx.text=ALL-UNNAMED",
    "--add-opens=javafx.graphics/com.sun.javafx.util=ALL-UNNAMED",
    "--add-opens=javafx.graphics/com.sun.javafx.scene=ALL-UNNAMED",
    "--add-opens=javafx.controls/com.sun.javafx.scene.control.behavior=ALL-UNNAMED",
    "--add-opens=javafx.controls/com.sun.javafx.scene.control=ALL-UNNAMED",
    "--add-opens=javafx.graphics/com.sun.javafx.stage=ALL-UNNAMED",
    "--add-opens=javafx.graphics/com.sun.javafx.tk.quantum=ALL-UNNAMED",
};

// A case-sensitive prefix test: "-Xss2m" matches, while "-x" and "--add-opens=..." do not and go
// to the application.
bool isJvmOption(const std::string& argument)
{
    return argument.starts_with("-D") || argument.starts_with("-X");
}

// Thread entry point. The returned pointer serves as a flag: non-null means success.
void* launchThread(void* application)
{
    return static_cast<Application*>(application)->launch() ? application : nullptr;
}

} // namespace

Application::Application(std::vector<std::string> arguments, PlatformEnvironment environment)
    : arguments_(std::move(arguments)),
      environment_(std::move(environment)),
      jvm_(&logger_),
      fixed_options_(std::begin(kFixedOptions), std::end(kFixedOptions)),
      module_options_(std::begin(kModuleOptions), std::end(kModuleOptions))
{
    const std::string& folder = environment_.executableFolder().fullPath();
    const std::string binary_lib_path = environment_.binaryLibPath().fullPath();
    const char separator = environment_.separator();

    path_options_ = {
        "-Duser.dir=" + folder,
        "-Djava.library.path=" + binary_lib_path + separator + native::Path::join(folder, "remote"),
        "-Djna.library.path=" + binary_lib_path,
        "-Djava.class.path=" + createClasspath(),
        "-Dfile.encoding=UTF-8",
        "--module-path=" + native::Path::join(environment_.libPath().fullPath(), "javafx"),
        "--add-modules=javafx.fxml,javafx.controls,javafx.web",
    };
}

Application::~Application() = default;

std::string Application::createClasspath() const
{
    const native::Path lib_path = environment_.libPath();
    std::string classpath;
    // The separator goes before every entry but the first. Java reads an empty class path entry as
    // the current directory, so a leading separator would add that folder.
    native::Directory(lib_path).walk([&](const native::Path& entry) {
        if (!classpath.empty())
            classpath.push_back(environment_.separator());
        classpath += native::Path::join(lib_path.fullPath(), entry.name());
    });
    return classpath;
}

std::vector<std::string> Application::jvmOptions() const
{
    std::vector<std::string> options;
    options.reserve(fixed_options_.size() + user_options_.size() + path_options_.size() +
                    module_options_.size());
    // The order decides conflicts, since HotSpot takes the last of repeated settings: "-Xmx1g"
    // from the command line overrides the fixed "-Xmx320M", while a "-Duser.dir" from there loses
    // to the installation's own.
    for (const auto* block : {&fixed_options_, &user_options_, &path_options_, &module_options_})
        options.insert(options.end(), block->begin(), block->end());
    return options;
}

int Application::run()
{
    // A missing runtime is a set-up mistake, not a crash: one line that says what to do, and no
    // crash log or stack.
    const native::Path library = libPath();
    // With an error code exists() reports trouble as "not found" and does not throw; an exception
    // here would be outside the handlers of launch().
    std::error_code error_code;
    if (library.fullPath().empty() || !std::filesystem::exists(library.fullPath(), error_code))
    {
        std::fprintf(stderr,
                     "velmora: no Java runtime at %s: the installation is incomplete (install the "
                     "product again)\n",
                     library.fullPath().empty() ? "(the launcher's folder is unknown)"
                                                : library.fullPath().c_str());
        return 1;
    }

    pthread_attr_t attributes;
    pthread_t thread;
    // The pthread calls return their error number and do not set errno, so it is carried in
    // |error| through each step to the report below.
    int error = pthread_attr_init(&attributes);
    if (error == 0)
    {
        error = pthread_attr_setstacksize(&attributes, kLaunchStackSize);
        if (error == 0)
            error = pthread_create(&thread, &attributes, &launchThread, this);
        pthread_attr_destroy(&attributes);
    }
    if (error != 0)
    {
        const std::string message =
            std::string("Cannot start the launch thread: ") + std::strerror(error);
        fail(message.c_str(), boost::stacktrace::stacktrace());
        return 1;
    }

    void* result = nullptr;
    // The thread uses this object, so run() must not return before it has ended.
    pthread_join(thread, &result);
    return result ? 0 : 1;
}

bool Application::launch()
{
    // An exception that left the thread's start function would terminate the process without a
    // report, hence the final catch-all.
    try
    {
        launchSteps();
        return true;
    }
    catch (const LaunchError& error)
    {
        // The error's own trace is used here; a stack taken in a handler, as below, shows this
        // function and no longer the place of the throw.
        fail(error.what(), error.trace());
    }
    catch (const std::exception& error)
    {
        fail(error.what(), boost::stacktrace::stacktrace());
    }
    catch (...)
    {
        fail(nullptr, boost::stacktrace::stacktrace());
    }
    return false;
}

void Application::splitArguments()
{
    // Cleared first, so that splitting again does not double the lists.
    user_options_.clear();
    application_arguments_.clear();
    for (const std::string& argument : arguments_)
    {
        if (isJvmOption(argument))
            user_options_.push_back(argument);
        else
            application_arguments_.push_back(argument);
    }
}

void Application::launchSteps()
{
    splitArguments();

    const native::Path library = libPath();
    logger_.log("Load JVM lib111: " + library.fullPath());
    // The runtime's own libraries need no search folder of ours: libjvm finds its siblings from
    // its own location.
    jvm_.load(library);
    jvm_.create(jvmOptions());

    logger_.log("Launching app...");
    callMain();

    logger_.log("JVM main method finished, destroying...");
    // Reached only if main returned normally: an exception from callMain() skips it and leaves the
    // VM undestroyed.
    jvm_.destroy();
}

void Application::callMain()
{
    JNIEnv* env = jvm_.env();

    jclass main_class = env->FindClass(kMainClass);
    // A failed lookup returns null and leaves a Java exception pending, and most JNI calls are not
    // allowed in that state. So each result is checked before it is used.
    jvm_.checkException();
    logger_.log("Main class is OK!");

    jmethodID main_method = env->GetStaticMethodID(main_class, kMainMethod, kMainSignature);
    jvm_.checkException();
    logger_.log("Main method is OK!");

    jclass string_class = env->FindClass(kStringClass);
    jvm_.checkException();
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(application_arguments_.size()),
                                             string_class, nullptr);
    jvm_.checkException();
    for (size_t i = 0; i < application_arguments_.size(); ++i)
    {
        // Through UTF-16, not the VM's modified UTF-8: characters beyond the basic plane (and
        // bytes that are no UTF-8 at all) reach the application intact or as U+FFFD.
        const std::u16string text = base::utf16FromUtf8(application_arguments_[i]);
        // The length counts UTF-16 units, not characters: one beyond the basic plane takes two.
        jstring string = env->NewString(reinterpret_cast<const jchar*>(text.data()),
                                        static_cast<jsize>(text.size()));
        jvm_.checkException();
        env->SetObjectArrayElement(array, static_cast<jsize>(i), string);
        jvm_.checkException();
        // The array keeps the string alive. Without this, local references would pile up with the
        // number of arguments, as no return to Java frees them here.
        env->DeleteLocalRef(string);
    }

    logger_.log("Call main JVM method...");
    jvalue argument;
    argument.l = array;
    env->CallStaticVoidMethodA(main_class, main_method, &argument);
    // An exception thrown by the application's main is pending at this point and becomes a failure
    // of the launch.
    jvm_.checkException();
}

void Application::fail(const char* message, const boost::stacktrace::stacktrace& trace)
{
    if (logger_.crashLogWritten())
        return;
    // Set before the log is written, so a write that fails is not tried again by a later report.
    logger_.setCrashLogWritten();

    logger_.log(std::string("Error: ") + (message ? message : "null"));
    std::ostringstream stream;
    stream << trace;
    std::string line;
    std::istringstream lines(stream.str());
    // The trace is one text of many lines; logged line by line, each frame becomes an entry of its
    // own.
    while (std::getline(lines, line))
        logger_.log(line);

    logger_.writeCrashLog();
}

} // namespace launcher
