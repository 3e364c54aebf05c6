// The standalone application against a real JACK server with its dummy backend: a JACK client of
// the test's own plays impulses into the app and records what comes back.

#include "ExampleModels.h"
#include "ModelFixtures.h"
#include "PluginProcessor.h"
#include "SpawnedProcess.h"
#include "StandaloneSession.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace e2e;

constexpr int sampleRate = 48000;
constexpr int periodSize = 512;
constexpr int modelLatency = 4800;   // the example delay: 100 ms at 48 kHz
constexpr int impulseSpacing = 9600; // wide enough that a delayed and an undelayed echo never meet
constexpr float impulseLevel = 0.5f;
constexpr float wetGain = 1.0f, dryGain = 0.5f;
constexpr int recordSeconds = 90;
// How long the server waits for a client's cycle before it drops the client: on a very busy machine the
// default of half a second lets it remove the app for good.
constexpr int clientTimeoutMs = 10000;

/** The test's own JACK client: two outputs that play an impulse every impulseSpacing samples, two
    inputs recorded into a preallocated buffer. The process callback neither allocates nor locks.
*/
class Probe
{
public:
    static constexpr const char* name = "varelon_probe";

    Probe()
    {
        for (int attempt = 0; attempt < 100 && client == nullptr; ++attempt)
        {
            client = jack_client_open(name, JackNoStartServer, nullptr);
            if (client == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (client == nullptr)
            return;
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto suffix = std::to_string(channel + 1);
            outputs[channel] = jack_port_register(client, ("out_" + suffix).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                  JackPortIsOutput, 0);
            inputs[channel] = jack_port_register(client, ("in_" + suffix).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                 JackPortIsInput, 0);
            recorded[channel].assign(static_cast<size_t>(recordSeconds * sampleRate), 0.0f);
        }
        jack_set_process_callback(
            client,
            [](jack_nframes_t frames, void* self) { return static_cast<Probe*>(self)->process(frames); },
            this);
        jack_set_xrun_callback(
            client,
            [](void* self)
            {
                static_cast<Probe*>(self)->noteXrun();
                return 0;
            },
            this);
        jack_activate(client);
    }

    ~Probe()
    {
        if (client != nullptr)
            jack_client_close(client);
    }

    bool ready() const { return client != nullptr && jack_get_sample_rate(client) == sampleRate; }

    /** True once both app outputs feed this client. */
    bool connectedToApp() const
    {
        for (auto* port : inputs)
            if (port == nullptr || jack_port_connected(port) == 0)
                return false;
        for (auto* port : outputs)
            if (port == nullptr || jack_port_connected(port) == 0)
                return false;
        return true;
    }

    /** Frames played (and recorded) so far. */
    size_t position() const { return frame.load(); }

    /** True when JACK reported an xrun while the frames from..to were played or recorded (give or
        take two periods, as the report comes from another thread). In such a cycle JACK may read a
        client's output before the client has finished writing it, so those frames say nothing about
        the app.
    */
    bool xrunDuring(size_t from, size_t to) const
    {
        const auto reported = std::min(xrunCount.load(), xrunFrames.size());
        for (size_t i = 0; i < reported; ++i)
            if (xrunFrames[i] + 2 * periodSize >= from && xrunFrames[i] <= to + 2 * periodSize)
                return true;
        return false;
    }

    /** The played signal at a frame. */
    static float played(size_t at) { return at % impulseSpacing == 0 ? impulseLevel : 0.0f; }

    std::vector<float> recorded[2];

private:
    int process(jack_nframes_t frames)
    {
        const auto start = frame.load();
        for (int channel = 0; channel < 2; ++channel)
        {
            auto* out = static_cast<float*>(jack_port_get_buffer(outputs[channel], frames));
            const auto* in = static_cast<const float*>(jack_port_get_buffer(inputs[channel], frames));
            auto& record = recorded[channel];
            for (jack_nframes_t i = 0; i < frames; ++i)
            {
                out[i] = played(start + i);
                if (start + i < record.size())
                    record[start + i] = in[i];
            }
        }
        frame.store(start + frames);
        return 0;
    }

    void noteXrun()
    {
        if (const auto index = xrunCount.fetch_add(1); index < xrunFrames.size())
            xrunFrames[index] = frame.load();
    }

    jack_client_t* client = nullptr;
    std::array<size_t, 1024> xrunFrames{};
    std::atomic<size_t> xrunCount{0};
    jack_port_t* outputs[2]{};
    jack_port_t* inputs[2]{};
    std::atomic<size_t> frame{0};
};

/** The saved plug-in state of a fresh processor with the model path and mix set, as the shell stores it. */
juce::String savedStateWith(const juce::File& model)
{
    juce::MemoryBlock state;
    {
        VarelonAudioProcessor processor;
        processor.parameters.getParameterAsValue("wet_gain") = wetGain;
        processor.parameters.getParameterAsValue("dry_gain") = dryGain;
        processor.getStateInformation(state);
    }
    auto xml = juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
    for (auto* child : xml->getChildIterator())
        if (child->getStringAttribute("id") == "model_path")
            child->setAttribute("value", model.getFullPathName());
    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary(*xml, edited);
    return edited.toBase64Encoding();
}

/** Points the standalone shell at the probe, unmutes its input and gives it the saved state. */
void writeShellSettings(const FreshHome& home, const juce::String& filterState)
{
    juce::XmlElement setup("DEVICESETUP");
    setup.setAttribute("deviceType", "JACK");
    setup.setAttribute("audioInputDeviceName", Probe::name);
    setup.setAttribute("audioOutputDeviceName", Probe::name);
    setup.setAttribute("audioDeviceRate", sampleRate);
    setup.setAttribute("audioDeviceBufferSize", periodSize);

    juce::PropertiesFile::Options options;
    options.applicationName = "Varelon";
    options.filenameSuffix = ".settings";
    options.folderName = "~/.config";
    juce::PropertiesFile settings(options);
    settings.setValue("audioSetup", &setup);
    settings.setValue("shouldMuteInput", false);
    settings.setValue("filterState", filterState);
    ASSERT_TRUE(settings.save());
    ASSERT_EQ(settings.getFile(), home.settingsFile());
}

/** What came back for one impulse: the strongest sample where the model's echo may fall (its
    latency plus up to eight JACK periods of round trip), and what lies one model latency earlier,
    where an undelayed dry signal would be.
*/
struct Echo
{
    int lag = -1;
    float level = 0, levelWithoutModelDelay = 0;
};

Echo echoOf(const std::vector<float>& recorded, size_t impulseAt)
{
    Echo echo;
    for (int lag = modelLatency; lag < modelLatency + 8 * periodSize; ++lag)
        if (const auto level = recorded[impulseAt + static_cast<size_t>(lag)];
            std::abs(level) > std::abs(echo.level))
            echo = {lag, level, 0};
    if (echo.lag >= 0)
        echo.levelWithoutModelDelay = recorded[impulseAt + static_cast<size_t>(echo.lag - modelLatency)];
    return echo;
}

// The command of a JACK server of this run's own, made the default for the app and the probe: two runs on
// one machine never share a server. JACK frees a server's registry slot when it ends on SIGTERM, which is how
// a test and its death end it.
std::vector<std::string> ownJackServer()
{
    const std::string serverName = "varelon-e2e-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    return {"jackd", "--no-realtime", "-n", serverName, "-t", std::to_string(clientTimeoutMs),
            "-d", "dummy", "-r", std::to_string(sampleRate), "-p", std::to_string(periodSize)};
}

TEST(WebUiJackEndToEnd, TheAppPlaysTheChosenModelWithTheDryPathDelayedByItsLatency)
{
    DisplayTurn turn;
    FreshHome home;

    ASSERT_TRUE(home.modelsFolder().createDirectory());
    writeExampleModelsInto(home.modelsFolder().getFullPathName().toStdString());
    const auto model = home.modelsFolder().getChildFile("delay.pt");

    SpawnedProcess jack(ownJackServer());
    Probe probe;
    ASSERT_TRUE(probe.ready()) << "no JACK server with the dummy backend at " << sampleRate << " Hz";

    writeShellSettings(home, savedStateWith(model));
    SpawnedProcess app({VARELON_STANDALONE_PATH});
    ASSERT_TRUE(pumpUntil([&] { return probe.connectedToApp(); }, 60000))
        << "the app never connected to the probe";

    // The app starts muted and fades in once the restored model has loaded: wait for the echo.
    const auto connectedAt = probe.position();
    const auto maxRecorded = [&](size_t from)
    {
        const auto to = std::min(probe.position(), probe.recorded[0].size());
        float peak = 0;
        for (auto at = from; at < to; ++at)
            peak = std::max(peak, std::abs(probe.recorded[0][at]));
        return peak;
    };
    ASSERT_TRUE(pumpUntil([&] { return maxRecorded(connectedAt) > 0.5f * impulseLevel; }, 60000))
        << "no sound came back from the app";
    ASSERT_TRUE(app.running());

    // Let the fade-in finish, then record a stretch of settled output.
    const auto settledFrom = probe.position() + sampleRate;
    const auto settledTo = settledFrom + 4 * sampleRate;
    ASSERT_LT(settledTo, probe.recorded[0].size());
    ASSERT_TRUE(pumpUntil([&] { return probe.position() > settledTo; }, 30000));

    // Wet (the model's 100 ms delay, full level) and dry (half level, delayed by the model's
    // latency) arrive together: one echo of 1.5 times the impulse, and nothing one latency earlier.
    // Under load a late block is silent, so an echo may be missing; every echo that does come back
    // must be right, and a few must come back. Impulses around an xrun that JACK reports are not judged.
    const auto expected = (wetGain + dryGain) * impulseLevel;
    for (int channel = 0; channel < 2; ++channel)
    {
        SCOPED_TRACE("channel " + std::to_string(channel + 1));
        int impulses = 0, echoes = 0;
        std::set<int> roundTrips;
        for (auto at = (settledFrom / impulseSpacing + 1) * impulseSpacing;
             at + modelLatency + 8 * periodSize < settledTo; at += impulseSpacing)
        {
            if (probe.xrunDuring(at, at + modelLatency + 8 * periodSize))
                continue; // JACK's own cycle broke
            ++impulses;
            const auto echo = echoOf(probe.recorded[channel], at);
            if (std::abs(echo.level) < 0.1f * impulseLevel)
                continue; // lost to a late block
            ++echoes;
            roundTrips.insert(echo.lag - modelLatency);
            EXPECT_NEAR(echo.level, expected, 0.03f) << "wet and dry apart, impulse at " << at;
            EXPECT_NEAR(echo.levelWithoutModelDelay, 0.0f, 0.01f)
                << "an undelayed dry signal, impulse at " << at;
        }
        EXPECT_GE(echoes, 3) << "of " << impulses << " impulses";

        std::cout << "channel " << channel + 1 << ": " << echoes << " of " << impulses << " echoes at "
                  << expected << " after the model latency of " << modelLatency
                  << " samples plus a round trip of";
        for (const auto roundTrip : roundTrips)
            std::cout << " " << roundTrip;
        std::cout << " samples\n";
    }
}

TEST(WebUiJackEndToEnd, QuittingWhileAModelCallHangsEndsTheAppWithALineInTheLog)
{
    DisplayTurn turn;
    FreshHome home;

    // The model gets through its check and warm-up (eight calls), plays about 50 blocks, then hangs.
    ASSERT_TRUE(home.modelsFolder().createDirectory());
    const auto model = home.modelsFolder().getChildFile("hanging.pt");
    model_fixtures::hangingFromCall(60).save(model.getFullPathName().toStdString());

    SpawnedProcess jack(ownJackServer());
    Probe probe;
    ASSERT_TRUE(probe.ready()) << "no JACK server with the dummy backend at " << sampleRate << " Hz";
    writeShellSettings(home, savedStateWith(model));

    // A bare X server has the atoms of a window's close button only once a client makes them, and the app
    // looks them up at its start: this first closer makes them and looks for no window.
    const auto atomsLog = home.folder.getChildFile("atoms.log");
    SpawnedProcess atoms({VARELON_CLOSE_WINDOW, "no window of this name"},
                         atomsLog.getFullPathName().toStdString());
    ASSERT_TRUE(pumpUntil([&] { return atomsLog.loadFileAsString().contains("ready"); }, 30000));

    SpawnedProcess app({VARELON_STANDALONE_PATH});
    ASSERT_TRUE(pumpUntil([&] { return probe.connectedToApp(); }, 60000))
        << "the app never connected to the probe";
    const auto connectedAt = probe.position();
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            const auto to = std::min(probe.position(), probe.recorded[0].size());
            for (auto at = connectedAt; at < to; ++at)
                if (std::abs(probe.recorded[0][at]) > 0.5f * impulseLevel)
                    return true;
            return false;
        },
        60000))
        << "no sound came back from the app";
    // Two seconds of blocks later, the model has hung.
    const auto hungBy = probe.position() + 2 * sampleRate;
    ASSERT_TRUE(pumpUntil([&] { return probe.position() > hungBy; }, 30000));

    SpawnedProcess closer({VARELON_CLOSE_WINDOW, "Varelon"});
    EXPECT_TRUE(pumpUntil([&] { return !app.running(); }, 60000)) << "the app did not end";
    const auto errorLog = home.configFolder().getChildFile("Fenwa/Varelon/varelon.log");
    EXPECT_TRUE(errorLog.loadFileAsString().contains("left running")) << errorLog.loadFileAsString();
    EXPECT_TRUE(home.settingsFile().loadFileAsString().contains("filterState"));
}
} // namespace
