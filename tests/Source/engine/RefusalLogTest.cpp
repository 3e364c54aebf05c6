/*
 * Checks how refused model files are reported: escapedForLog turns a file name into one line that
 * reads back unambiguously, and each refused load appends exactly one log entry that starts with
 * the loading error, names the reason and gives the escaped path.
 */
#include "EngineTestSupport.h"

#include "EscapedForLog.h"

namespace
{
using namespace std::chrono_literals;
using EngineRefusalLog = EngineTest;

TEST(EngineLogText, AFileNameStaysOneLineThatReadsBackUnambiguously)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/home/me/models/amp.pt", "/home/me/models/amp.pt"},
        {"/m/caf\xc3\xa9 \xe2\x99\xaa.pt", "/m/caf\xc3\xa9 \xe2\x99\xaa.pt"}, // printable UTF-8 stays
        {"a\nerror loading the model\nb", "a\\nerror loading the model\\nb"},
        {"a\r\tb", "a\\r\\tb"},
        {"back\\slash\\n", "back\\\\slash\\\\n"}, // a real backslash-n is not an escaped line break
        {"\x1b[2Jclear\x7f", "\\x1b[2Jclear\\x7f"},
        {"next\xc2\x85line", "next\\u0085line"}, // NEL
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"}, // line and paragraph separators
        {std::string("nul\0byte", 8), "nul\\x00byte"},
    };
    for (const auto& [name, escaped] : cases)
        EXPECT_EQ(escapedForLog(name), escaped) << name;
}

TEST_F(EngineRefusalLog, EachRefusalNamesTheFileAndWhy)
{
    // Prepared and loaded first, so every refusal happens while another model is in use.
    prepare();
    loadModel(save(model_fixtures::gain(), "in-use"));
    struct Case
    {
        const char* name;
        std::function<std::string()> write;
        std::chrono::milliseconds timeLimit;
        const char* why;
    };
    using model_fixtures::Misdeed;
    const auto textFile = [this](const std::string& name)
    {
        const auto file = models.getChildFile(name);
        file.replaceWithText("not a TorchScript archive");
        return file.getFullPathName().toStdString();
    };
    const Case cases[] = {
        {"not a model", [&] { return textFile("bad.pt"); }, 20s, "PytorchStreamReader"},
        {"a crash",
         [&]
         {
             return save(model_fixtures::misbehaving("forward_bt", "True", Misdeed::divideInt64MinByMinusOne),
                         "crash");
         },
         20s, "the model checker crashed"},
        {"a hang", [&] { return save(model_fixtures::endless(), "hang"); }, 1s,
         "the model checker timed out"},
        {"a name that tries to forge log lines",
         [&] { return textFile("forged\nerror loading the model\nx.pt"); }, 20s, "PytorchStreamReader"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A hang ends only at the time limit, so that case gets 1 s against 20 s for the rest.
        processor->modelCheckTimeLimit = c.timeLimit;
        const auto path = c.write();
        const auto before = errorLog();
        loadModel(path);
        const auto added = errorLog().substring(before.length()).toStdString();
        EXPECT_EQ(added.rfind("error loading the model\n", 0), 0u) << added;
        EXPECT_NE(added.find(c.why), std::string::npos) << added;
        const auto lineEnd = juce::String(juce::newLine).toStdString();
        // The path line uses the escaped name and the platform line ending, so a forged name shows
        // up as literal \n text inside it.
        EXPECT_NE(added.find("\nmodel file: " + escapedForLog(path) + lineEnd), std::string::npos) << added;
        // One entry, whatever the name holds.
        EXPECT_EQ(occurrences(added, "\nerror loading the model"), 0u) << added;
    }
}
} // namespace
