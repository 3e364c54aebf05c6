/*
 * Checks the local HTTP server each processor starts for its page. The page address tail joins the
 * served port, the instance id and a version. The tests also check that a request for the model
 * listing succeeds, that a destroyed processor's port stops answering, and that port 3000 is named
 * when no settings folder can be found.
 */
#include "PluginProcessor.h"
#include "TempSettingsFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
int portOf(const VarelonAudioProcessor& processor)
{
    // The tail reads like "3001/?id=...", so the text before the first "/" parses to 3001.
    return processor.getConnectedPort().upToFirstOccurrenceOf("/", false, false).getIntValue();
}

/** The status line of a GET of "/api/fs/models" from the processor's own server. */
juce::String statusOfModelListing(int port)
{
    juce::StreamingSocket socket;
    if (!socket.connect("127.0.0.1", port, 2000))
        return "no connection";
    const juce::String request = "GET /api/fs/models HTTP/1.1\r\nHost: 127.0.0.1:" + juce::String(port)
                                 + "\r\nConnection: close\r\n\r\n";
    socket.write(request.toRawUTF8(), static_cast<int>(request.getNumBytesAsUTF8()));
    char buffer[256] = {};
    // Any result other than 1 (readable) within 5 s, whether a timeout or an error, counts as no
    // answer.
    if (socket.waitUntilReady(true, 5000) != 1)
        return "no answer";
    // At most 255 bytes are read into the zeroed buffer, so the text stays terminated.
    socket.read(buffer, sizeof(buffer) - 1, false);
    return juce::String(buffer).upToFirstOccurrenceOf("\r\n", false, false);
}

TEST(UiServerHosting, PageAddressTailNamesTheServedPortAndTheInstanceId)
{
    TempSettingsFolder settings;
    VarelonAudioProcessor processor;
    const auto tail = processor.getConnectedPort();
    const auto id = processor.parameters.state.getChildWithProperty("id", "instance_id")["value"].toString();
    EXPECT_EQ(tail, juce::String(portOf(processor)) + "/?id=" + id + "&v=1.1.1");
    EXPECT_NE(portOf(processor), 3000);
    EXPECT_EQ(statusOfModelListing(portOf(processor)), "HTTP/1.1 200 OK");
    EXPECT_TRUE(settings.varelonFolder().getChildFile("models").isDirectory());
}

TEST(UiServerHosting, EachNewProcessorServesOnItsOwnPortAfterTheOldOneStopped)
{
    TempSettingsFolder settings;
    int firstPort = 0;
    {
        VarelonAudioProcessor first;
        firstPort = portOf(first);
    }
    // The first processor's server must be gone once it is destroyed.
    EXPECT_EQ(statusOfModelListing(firstPort), "no connection");
    VarelonAudioProcessor second;
    EXPECT_EQ(statusOfModelListing(portOf(second)), "HTTP/1.1 200 OK");
}

TEST(UiServerHosting, WithoutASettingsFolderThePageAddressNamesPort3000)
{
    const juce::String home = std::getenv("HOME");
    // With neither variable set, no settings folder can be found.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    {
        VarelonAudioProcessor processor;
        EXPECT_TRUE(processor.getConnectedPort().startsWith("3000/?id=" + processor.instanceIdText));
    }
    setenv("HOME", home.toRawUTF8(), 1);
}
} // namespace
