#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

/** A web view on WebKitGTK, shown inside a JUCE component.

    Interface only for now: the WebKitGTK implementation lands next.
*/
class WebViewComponent : public juce::Component
{
public:
    WebViewComponent();
    ~WebViewComponent() override;

    /** Message thread only. Loads the URL, or runs it as a script in the page when it begins with
        "javascript:". Virtual so that tests can stand in for the page.
    */
    virtual void goToURL(const juce::String& url, const juce::StringArray* headers = nullptr,
                         const juce::MemoryBlock* postData = nullptr);

    virtual bool pageAboutToLoad(const juce::String& newURL);
    virtual void pageFinishedLoading(const juce::String& url);
    virtual bool pageLoadHadNetworkError(const juce::String& errorInfo);
    virtual void windowCloseRequest();
    virtual void newWindowAttemptingToLoad(const juce::String& newURL);
    virtual void scriptMessageReceived(juce::var message);

private:
    juce::String storedURL;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WebViewComponent)
};
