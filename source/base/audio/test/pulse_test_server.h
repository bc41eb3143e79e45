#ifndef BASE_AUDIO_TEST_PULSE_TEST_SERVER_H
#define BASE_AUDIO_TEST_PULSE_TEST_SERVER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test/test_process.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"

namespace base::test {

// A private PulseAudio daemon for one test, with its own home, runtime and state folders in a
// scratch folder and a null sink "null" as the default sink. While the object lives it points
// PULSE_SERVER (and the client cookie) of this process at the daemon, so libpulse clients of the
// test and the tools it starts reach this daemon and no other. Make it before any thread talks to
// PulseAudio; the daemon is ended by its pid when the object goes.
class PulseTestServer
{
public:
    // Null (after a log line) when the daemon does not answer within a few seconds.
    static std::unique_ptr<PulseTestServer> start();
    ~PulseTestServer();

    // "unix:<folder>/native", the value of PULSE_SERVER.
    const std::string& serverAddress() const { return server_address_; }
    const std::string& folder() const { return scratch_.path(); }

    // Runs pactl against the daemon; its output when it exits with 0, else nullopt (logged).
    std::optional<std::string> pactl(const std::vector<std::string>& args);

    // A further null sink; |options| are extra module arguments ("rate=48000 channels=1").
    bool loadNullSink(const std::string& name, const std::string& options = std::string());
    bool unloadNullSinks();
    // Unloads the null sink |name| alone; streams on it fail as on an unplugged device.
    bool unloadNullSink(const std::string& name);
    bool setDefaultSink(const std::string& name);
    // Percent of the sink's normal volume, for every channel.
    bool setSinkVolume(const std::string& name, int percent);
    bool setSinkMute(const std::string& name, bool mute);

    // Plays raw interleaved signed 16-bit little-endian samples from |file| into |sink| with
    // pacat; the player ends when the file is done or when the answered process is destroyed.
    std::unique_ptr<TestProcess> play(const std::string& file, const std::string& sink,
                                      int sample_rate, int channels);

    // Ends the daemon and starts a new one on the same folders and address; the sinks loaded
    // since start() are gone.
    bool restart();
    // Ends the daemon (clients see the server go away).
    void stop();

private:
    PulseTestServer();
    bool launch();
    bool waitUntilReady(std::chrono::milliseconds timeout);

    ScratchDir scratch_;
    std::string server_address_;
    std::unique_ptr<ScopedEnvironmentVariable> server_variable_;
    std::unique_ptr<ScopedEnvironmentVariable> cookie_variable_;
    std::unique_ptr<TestProcess> daemon_;
    int tool_runs_ = 0;

    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;
};

// Writes |frames| frames of a sine tone (same in every channel) as raw signed 16-bit samples.
bool writeToneFile(const std::string& path, int sample_rate, int channels, double frequency,
                   double amplitude, int64_t frames);

} // namespace base::test

#endif // BASE_AUDIO_TEST_PULSE_TEST_SERVER_H
