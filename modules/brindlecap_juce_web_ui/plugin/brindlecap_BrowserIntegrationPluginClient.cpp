/*
 * Connects the page's events to the processor's parameter state. Setup registers four handlers
 * with the router. "init" sends one metadata entry per child of the state tree, then queues a full
 * copy that the synchroniser's timer sends with its next batch. Host parameters are set through
 * the parameter state's value objects. The model path and hidden values are written directly onto
 * their tree child, which is then moved to the end of the tree, all under clientLock.
 */
namespace brindlecap::BrowserIntegration
{
namespace
{
const juce::Identifier idProperty{"id"};
const juce::Identifier valueProperty{"value"};
// Asks the processor to load the model named by "model_path"; stores no property.
const juce::Identifier setStateRequest{"HOST_SETSTATE_REQUEST"};
const juce::String modelPathId{"model_path"};

// A missing member, or data that is not an object, gives a void var.
juce::var member(const juce::var& object, const char* name)
{
    return object.getProperty(name, {});
}

// The parameter state reads a host parameter's value as a float: "nan", "inf" or 1e39 would reach the
// audio path.
bool isFiniteParameterValue(const juce::var& value)
{
    // A void value converts to 0 and so passes.
    return std::isfinite(static_cast<float>(value));
}

/** The page's description of one child of the state tree: its id, and for a host parameter its
    type, label and range.
*/
juce::var metadataEntry(const juce::String& id, juce::RangedAudioParameter* parameter)
{
    // A child that is no host parameter, or a parameter of another kind, gets an entry with only
    // its id.
    auto entry = std::make_unique<juce::DynamicObject>();
    entry->setProperty("id", id);

    if (auto* floatParameter = dynamic_cast<juce::AudioParameterFloat*>(parameter))
    {
        const auto& range = floatParameter->range;
        entry->setProperty("type", "float");
        entry->setProperty("label", floatParameter->getLabel());
        entry->setProperty("min", static_cast<double>(range.start));
        entry->setProperty("max", static_cast<double>(range.end));
        // The range's interval, which is 0 for a continuous range.
        entry->setProperty("step", static_cast<double>(range.interval));
    }
    else if (auto* intParameter = dynamic_cast<juce::AudioParameterInt*>(parameter))
    {
        // The ends are truncated to int, and max is raised to min when the range is reversed: a
        // start of 3 and an end of 1 give min 3 and max 3.
        const auto& range = intParameter->getNormalisableRange();
        const auto min = static_cast<int>(range.start);
        entry->setProperty("type", "int");
        entry->setProperty("label", intParameter->getLabel());
        entry->setProperty("min", min);
        entry->setProperty("max", juce::jmax(min, static_cast<int>(range.end)));
        entry->setProperty("step", 1);
    }
    else if (auto* boolParameter = dynamic_cast<juce::AudioParameterBool*>(parameter))
    {
        entry->setProperty("type", "bool");
        entry->setProperty("label", boolParameter->getLabel());
    }
    else if (auto* choiceParameter = dynamic_cast<juce::AudioParameterChoice*>(parameter))
    {
        entry->setProperty("type", "choice");
        entry->setProperty("choices", juce::var(choiceParameter->choices));
        entry->setProperty("label", choiceParameter->getLabel());
    }
    // The var takes ownership of the released object.
    return juce::var(entry.release());
}
} // namespace

BrowserIntegrationPluginClient::BrowserIntegrationPluginClient(BrowserIntegration& router,
                                                               juce::AudioProcessorValueTreeState& state,
                                                               juce::String name)
    : BrowserIntegrationClient(router, std::move(name)), parameterState(state),
      synchroniser(state.state, "PARAMETERS", router)
{
}

// Keys are "<clientName>::init" and so on. Calling this twice registers every handler twice, so
// each event would run twice.
void BrowserIntegrationPluginClient::setupBrowserPluginIntegration()
{
    registerBrowserCallback("init",
                            [this](const juce::var&)
                            {
                                sendParameterMetadata();
                                queueFullSync();
                            });
    registerBrowserCallback("setParameter", [this](const juce::var& data) { setParameter(data); });
    registerBrowserCallback("model_path", [this](const juce::var& data) { setModelPath(data); });
    registerBrowserCallback("setHiddenParameter",
                            [this](const juce::var& data) { setHiddenParameter(data); });
}

void BrowserIntegrationPluginClient::queueFullSync()
{
    synchroniser.sendFullSyncCallback();
}

void BrowserIntegrationPluginClient::sendParameterMetadata()
{
    juce::Array<juce::var> entries;
    // Entries follow the tree's current child order, which changes as the handlers below move
    // children to the end.
    for (const auto& child : parameterState.state)
    {
        const auto id = child.getProperty(idProperty).toString();
        // getParameter gives nullptr for a child that is no host parameter, such as the model
        // path.
        entries.add(metadataEntry(id, parameterState.getParameter(id)));
    }
    // With a clientName of "plugin", the event is "plugin::parameterMetadata".
    browserIntegration.sendEventToBrowser(clientName + "::parameterMetadata", std::move(entries));
}

void BrowserIntegrationPluginClient::setParameter(const juce::var& data)
{
    const auto value = member(data, "value");
    // A non-finite value is dropped without any reply to the page.
    if (!isFiniteParameterValue(value))
        return;
    // The parameter state turns the stored value into the host parameter's value; an unknown id
    // gives a value object that is attached to nothing.
    parameterState.getParameterAsValue(member(data, "id").toString()) = value;
}

void BrowserIntegrationPluginClient::setModelPath(const juce::var& data)
{
    // A copy of a ValueTree refers to the same tree, so the writes below change the parameter
    // state itself.
    auto root = parameterState.state;
    {
        const juce::ScopedLock lock(clientLock);
        auto child = root.getChildWithProperty(idProperty, modelPathId);
        if (!child.isValid())
            return;
        // Stored as text. A message without "path" stores an empty text.
        child.setProperty(valueProperty, member(data, "path").toString(), nullptr);
        // Removing and appending again puts the child last, and the synchroniser records a removal
        // and then an addition that carries the whole child. Neither step can be undone, because
        // no undo manager is passed.
        root.removeChild(child, nullptr);
        root.appendChild(child, nullptr);
    }
    // Sent even for an unchanged path, so choosing the same file again reloads it.
    root.sendPropertyChangeMessage(setStateRequest);
}

// Unlike setParameter, this writes the child's value property directly, without going through the
// host parameter's value object.
void BrowserIntegrationPluginClient::setHiddenParameter(const juce::var& data)
{
    auto root = parameterState.state;
    const juce::ScopedLock lock(clientLock);
    const auto id = member(data, "id").toString();
    auto child = root.getChildWithProperty(idProperty, id);
    const auto value = member(data, "value");
    // Only ids of host parameters need a finite value. Other children accept any value.
    if (!child.isValid() || (parameterState.getParameter(id) != nullptr && !isFiniteParameterValue(value)))
        return;
    // Stored as text: a page value of 0.5 becomes "0.5".
    child.setProperty(valueProperty, value.toString(), nullptr);
    root.removeChild(child, nullptr);
    root.appendChild(child, nullptr);
}
} // namespace brindlecap::BrowserIntegration
