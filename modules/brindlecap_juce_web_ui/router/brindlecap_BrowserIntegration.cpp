namespace brindlecap::BrowserIntegration
{
BrowserIntegration::BrowserIntegration(BrowserComponent& component) : browserComponent(component)
{
    browserComponent.onBrowserMessage = Receiver{this};
}

BrowserIntegration::~BrowserIntegration()
{
    // A router built later on the same component keeps its own callback.
    if (const auto* receiver = browserComponent.onBrowserMessage.target<Receiver>();
        receiver && receiver->router == this)
        browserComponent.onBrowserMessage = nullptr;
}

void BrowserIntegration::handleBrowserMessage(juce::var message)
{
    static const juce::Identifier eventTypeMember{"eventType"};
    static const juce::Identifier dataMember{"data"};

    auto* object = message.getDynamicObject();
    if (object == nullptr || !object->hasProperty(eventTypeMember))
        return;

    const auto found = eventCallbacks.find(object->getProperty(eventTypeMember).toString());
    if (found == eventCallbacks.end())
        return;

    // The payload is read afresh from the message for each callback.
    for (const auto& callback : found->second)
        callback(object->getProperty(dataMember));
}

void BrowserIntegration::sendEventToBrowser(juce::String eventType, juce::var data)
{
    auto event = std::make_unique<juce::DynamicObject>();
    event->setProperty("eventType", eventType);
    event->setProperty("data", std::move(data));

    // The JSON writer escapes everything outside printable ASCII, so the script is one safe line.
    const auto json = juce::JSON::toString(juce::var(event.release()), true);
    browserComponent.goToURL("javascript:" + browserComponent.browserReceiveFunctionName + "(" + json + ")");
}
} // namespace brindlecap::BrowserIntegration
