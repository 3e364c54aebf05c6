#pragma once

#include "MessagePump.h"
#include "PluginProcessor.h"
#include "Screenshots.h"

#include <brindlecap_juce_web_ui/brindlecap_juce_web_ui.h>
#include <juce_audio_utils/juce_audio_utils.h>
// The standalone shell's own window and plug-in holder, as the application uses them.
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <functional>
#include <map>

namespace e2e
{
/** ctest runs tests in parallel on one shared display: every test that shows windows there takes
    this turn (the web view's live tests take the same one), so windows, focus and screenshots of
    different tests never meet.
*/
struct DisplayTurn
{
    DisplayTurn() { lock.enter(); }
    ~DisplayTurn() { lock.exit(); }

    juce::InterProcessLock lock{"varelon-webview-live-tests"};
};

/** A fresh home and settings folder for one test; removed afterwards. */
struct FreshHome
{
    FreshHome()
    {
        folder.createDirectory();
        setenv("HOME", folder.getFullPathName().toRawUTF8(), 1);
        setenv("XDG_CONFIG_HOME", configFolder().getFullPathName().toRawUTF8(), 1);
    }
    ~FreshHome() { folder.deleteRecursively(); }

    juce::File configFolder() const { return folder.getChildFile(".config"); }
    juce::File modelsFolder() const { return configFolder().getChildFile("Fenwa/Varelon/models"); }
    /** The shell's settings file: "~/.config/" + the product name + ".settings". */
    juce::File settingsFile() const { return configFolder().getChildFile("Varelon.settings"); }

    const juce::File folder = juce::File::createTempFile("varelon-e2e");
};

/** The standalone shell's window with the plug-in's editor, the real web view and the page from
    the processor's own server. The test drives the page with scripts and reads its answers as
    page messages ("Test::reply"), which never reach the plug-in.
*/
class StandaloneSession
{
public:
    StandaloneSession()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "Varelon";
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
        options.folderName = "~/.config";
        settings = std::make_unique<juce::PropertiesFile>(options);

        window = std::make_unique<juce::StandaloneFilterWindow>("Varelon", juce::Colours::black,
                                                                settings.get(), false);
        window->setVisible(true);
        // A model loads at the settings of the device it will play on; with no audio device (as on a build
        // machine) nothing prepares the processor, so prepare it as an opened device would.
        if (holder().deviceManager.getCurrentAudioDevice() == nullptr)
        {
            processor().setRateAndBufferSizeDetails(48000.0, 512);
            processor().prepareToPlay(48000.0, 512);
        }
        captureTestReplies();
    }

    ~StandaloneSession()
    {
        // As the application quits: the shell saves the plug-in state first.
        window.reset();
        settings.reset();
    }

    juce::StandalonePluginHolder& holder() { return *window->getPluginHolder(); }
    juce::StandaloneFilterWindow& shellWindow() { return *window; }
    VarelonAudioProcessor& processor() { return dynamic_cast<VarelonAudioProcessor&>(*holder().processor); }
    juce::ValueTree tree() { return processor().parameters.state; }

    /** Runs a script in the page, as the router does. */
    void runScript(const juce::String& script) { browser().goToURL("javascript:" + script); }

    /** The value of a script expression in the page, through JSON; void when the page never answers. */
    juce::var query(const juce::String& expression, int guardMs = 10000)
    {
        const auto id = juce::String(++queryCount);
        runScript("window.webkit.messageHandlers.juce.postMessage({eventType: 'Test::reply', data: {id: '" +
                  id + "', json: JSON.stringify(" + expression + ")}})");
        if (!pumpUntil([&] { return replies.count(id) > 0; }, guardMs))
            return {};
        return juce::JSON::fromString(replies[id]);
    }

    /** Page messages seen, by event type, before the plug-in's router got them. */
    std::map<juce::String, int> pageEvents;

    /** Call after anything that rebuilds the router (a restored state): the new router has taken
        over the page's messages.
    */
    void captureTestReplies()
    {
        auto& component = browser();
        component.onBrowserMessage = [this, router = component.onBrowserMessage](juce::var message)
        {
            const auto type = message["eventType"].toString();
            if (type == "Test::reply")
                replies[message["data"]["id"].toString()] = message["data"]["json"].toString();
            else
            {
                ++pageEvents[type];
                if (router)
                    router(message);
            }
        };
    }

    brindlecap::BrowserIntegration::BrowserComponent& browser()
    {
        auto* found = findBrowser(window.get());
        jassert(found != nullptr);
        return *found;
    }

private:
    static brindlecap::BrowserIntegration::BrowserComponent* findBrowser(juce::Component* component)
    {
        if (auto* browser = dynamic_cast<brindlecap::BrowserIntegration::BrowserComponent*>(component))
            return browser;
        for (auto* child : component->getChildren())
            if (auto* browser = findBrowser(child))
                return browser;
        return nullptr;
    }

    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
    std::map<juce::String, juce::String> replies;
    int queryCount = 0;
};

/** Whether the page's copy of the tree (from window.varelonPage.tree) equals the processor's
    tree: the same types, properties and children in the same order, and values of the same kind.
*/
inline bool pageCopyMatches(const juce::var& page, const juce::ValueTree& source, juce::String& difference)
{
    const auto fail = [&](const juce::String& what)
    {
        difference = what + " at " + source.getType().toString() + " " + source["id"].toString();
        return false;
    };
    if (page["type"].toString() != source.getType().toString())
        return fail("type " + page["type"].toString());

    auto* properties = page["properties"].getDynamicObject();
    if (properties == nullptr || properties->getProperties().size() != source.getNumProperties())
        return fail("property count");
    for (int i = 0; i < source.getNumProperties(); ++i)
    {
        const auto name = source.getPropertyName(i);
        const auto& mine = source[name];
        const auto& theirs = properties->getProperty(name);
        const bool same =
            mine.isBool()     ? theirs.isBool() && static_cast<bool>(theirs) == static_cast<bool>(mine)
            : mine.isString() ? theirs.isString() && theirs.toString() == mine.toString()
            : mine.isVoid()   ? theirs.isVoid()
                              : (theirs.isInt() || theirs.isInt64() || theirs.isDouble()) &&
                                  std::abs(static_cast<double>(theirs) - static_cast<double>(mine)) <=
                                      1e-9 * std::max(1.0, std::abs(static_cast<double>(mine)));
        if (!same)
            return fail("value of " + name.toString() + ": page " + juce::JSON::toString(theirs, true) +
                        ", plug-in " + mine.toString());
    }

    auto* children = page["children"].getArray();
    if (children == nullptr || children->size() != source.getNumChildren())
        return fail("child count");
    for (int i = 0; i < source.getNumChildren(); ++i)
        if (!pageCopyMatches(children->getReference(i), source.getChild(i), difference))
            return false;
    return true;
}
} // namespace e2e
