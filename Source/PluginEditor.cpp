#include "PluginEditor.h"

#include "VarelonParameters.h"

using namespace brindlecap::BrowserIntegration;

namespace
{
const juce::String pageHost{"127.0.0.1"};
const juce::String pluginClientName{"Plugin"};
constexpr int minimumWidth = 345, minimumHeight = 375;
constexpr int initialWidth = 690, initialHeight = 750;
constexpr double aspectRatio = 690.0 / 750.0;
} // namespace

VarelonAudioProcessorEditor::VarelonAudioProcessorEditor(VarelonAudioProcessor& p,
                                                         juce::AudioProcessorValueTreeState& state)
    : VarelonAudioProcessorEditor(p, state,
                                  std::make_unique<BrowserComponent>(pageHost, p.getConnectedPort()))
{
}

VarelonAudioProcessorEditor::VarelonAudioProcessorEditor(VarelonAudioProcessor& p,
                                                         juce::AudioProcessorValueTreeState& state,
                                                         std::unique_ptr<BrowserComponent> browser)
    : AudioProcessorEditor(p), parameters(state), browserComponent(std::move(browser))
{
    // Every handler exists before control returns to the event loop, so no page message is missed.
    browserIntegration = std::make_unique<BrowserIntegration>(*browserComponent);
    createPluginClient();

    addAndMakeVisible(*browserComponent);
    parameters.state.addListener(this);

    auto* constrainer = getConstrainer();
    constrainer->setMinimumSize(minimumWidth, minimumHeight);
    constrainer->setFixedAspectRatio(aspectRatio);
    setSize(initialWidth, initialHeight);
    setResizable(true, true);
}

VarelonAudioProcessorEditor::~VarelonAudioProcessorEditor()
{
    parameters.state.removeListener(this);
}

void VarelonAudioProcessorEditor::createPluginClient()
{
    browserPluginClient =
        std::make_unique<BrowserIntegrationPluginClient>(*browserIntegration, parameters, pluginClientName);
    browserPluginClient->setupBrowserPluginIntegration();
}

void VarelonAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
}

void VarelonAudioProcessorEditor::resized()
{
    browserComponent->setBounds(getLocalBounds());
}

void VarelonAudioProcessorEditor::valueTreePropertyChanged(juce::ValueTree& tree,
                                                           const juce::Identifier& property)
{
    if (property.isNull() ||
        tree.getProperty("id").toString() != varelon_parameters::param_name_is_model_loading)
        return;

    // A restored or page-written flag is text: only the engine's boolean writes reach the page.
    const auto value = tree.getProperty("value");
    if (!value.isBool())
        return;

    // Always posted, so the page sees the flag after the tree changes that came with it; the weak
    // reference drops a hand-over that finds the editor gone.
    juce::MessageManager::callAsync(
        [editor = juce::Component::SafePointer(this), loading = static_cast<bool>(value)]
        {
            if (editor != nullptr)
                editor->browserIntegration->sendEventToBrowser(
                    varelon_parameters::param_name_is_model_loading, loading);
        });
}

void VarelonAudioProcessorEditor::valueTreeRedirected(juce::ValueTree&)
{
    // The new router takes over the page's messages before the old one, with the old client's
    // callbacks, is deleted; the old client goes only once its replacement exists.
    browserIntegration = std::make_unique<BrowserIntegration>(*browserComponent);
    createPluginClient();

    // The page's copy still mirrors the old tree, which index-based records of the new one would
    // corrupt: send it the whole new tree.
    browserPluginClient->queueFullSync();
}
