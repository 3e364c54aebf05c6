#include "WebViewComponent.h"

WebViewComponent::WebViewComponent() = default;
WebViewComponent::~WebViewComponent() = default;

void WebViewComponent::goToURL(const juce::String& url, const juce::StringArray*, const juce::MemoryBlock*)
{
    storedURL = url;
}

bool WebViewComponent::pageAboutToLoad(const juce::String&) { return true; }
void WebViewComponent::pageFinishedLoading(const juce::String&) {}
bool WebViewComponent::pageLoadHadNetworkError(const juce::String&) { return true; }
void WebViewComponent::windowCloseRequest() {}
void WebViewComponent::newWindowAttemptingToLoad(const juce::String&) {}
void WebViewComponent::scriptMessageReceived(juce::var) {}
