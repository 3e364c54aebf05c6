#pragma once

#include "PluginProcessor.h"

#include <brindlecap_juce_web_ui/brindlecap_juce_web_ui.h>

#include <memory>

/** The plug-in's window content: the page in a web view, the message router between page and
    plug-in, and the plug-in client "Plugin" that serves the page's events and streams the state
    tree to it. Forwards each boolean change of "is_model_loading" to the page, and rebuilds router
    and client when a restored state replaces the tree.

    Message thread only. The framework owns and deletes the editor; the processor outlives it.
*/
class VarelonAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::ValueTree::Listener
{
public:
    /** Message thread only. Starts loading the page from the processor's UI server. */
    VarelonAudioProcessorEditor(VarelonAudioProcessor& processor,
                                juce::AudioProcessorValueTreeState& parameters);

    /** Message thread only. Shows the page in the given browser component instead, which the
        editor takes over; lets tests stand in for the page.
    */
    VarelonAudioProcessorEditor(VarelonAudioProcessor& processor,
                                juce::AudioProcessorValueTreeState& parameters,
                                std::unique_ptr<brindlecap::BrowserIntegration::BrowserComponent> browser);

    /** Message thread only. Sends nothing to the page; queued changes are dropped. */
    ~VarelonAudioProcessorEditor() override;

    /** Message thread only. */
    void paint(juce::Graphics& g) override;

    /** Message thread only. The web view fills the editor. */
    void resized() override;

private:
    void valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeRedirected(juce::ValueTree& tree) override;

    void createPluginClient();

    juce::AudioProcessorValueTreeState& parameters;

    // Destroyed in reverse order: the router before the web view it is bound to, and both before
    // the client whose callbacks the router holds.
    std::unique_ptr<brindlecap::BrowserIntegration::BrowserIntegrationPluginClient> browserPluginClient;
    std::unique_ptr<brindlecap::BrowserIntegration::BrowserComponent> browserComponent;
    std::unique_ptr<brindlecap::BrowserIntegration::BrowserIntegration> browserIntegration;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VarelonAudioProcessorEditor)
};
