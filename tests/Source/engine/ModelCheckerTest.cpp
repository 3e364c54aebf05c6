#include "EngineTestSupport.h"

#include "ModelChecker.h"
#include "ModelFile.h"

#include <functional>
#include <sys/stat.h>

namespace
{
using namespace std::chrono_literals;
using EngineModelChecker = EngineTest;

TEST_F(EngineModelChecker, AcceptsAModelAndRefusesWhatWouldAbortOrHangTheApp)
{
    struct Case
    {
        const char* name;
        std::function<std::string()> write;
        std::chrono::milliseconds timeLimit;
        bool accepted;
        const char* message; // our own text, or nullptr for the runtime's
    };
    const Case cases[] = {
        {"a model", [&] { return save(model_fixtures::gain(1.0, 12), "gain"); }, 60s, true, ""},
        {"a model whose methods fail", [&] { return save(model_fixtures::failingOnCall(0), "failing"); }, 60s,
         true, ""},
        {"no archive at all",
         [&]
         {
             const auto file = models.getChildFile("text.pt");
             file.replaceWithText("not a TorchScript archive");
             return file.getFullPathName().toStdString();
         },
         60s, false, nullptr},
        {"damaged constants",
         [&]
         {
             const auto path = models.getChildFile("damaged.pt").getFullPathName().toStdString();
             model_fixtures::saveWithRecord(model_fixtures::gain(), path, "constants.pkl", crashingConstants);
             return path;
         },
         60s, false, "the model checker crashed"},
        {"a forward_bt that never returns", [&] { return save(model_fixtures::endless(), "endless"); }, 1s,
         false, "the model checker timed out"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = ModelFile::open(c.write());
        ASSERT_NE(file, nullptr);
        const auto check = checkModel(*file, 48000, 512, c.timeLimit, [] { return false; });
        EXPECT_EQ(check.accepted, c.accepted);
        if (c.message != nullptr)
            EXPECT_EQ(check.message, c.message);
        else
            EXPECT_TRUE(juce::String(check.message).containsIgnoreCase("PytorchStreamReader"))
                << check.message;
    }
}

TEST_F(EngineModelChecker, AStopRequestKillsTheCheck)
{
    const auto file = ModelFile::open(save(model_fixtures::endless(), "endless"));
    ASSERT_NE(file, nullptr);
    const auto check = checkModel(*file, 48000, 512, 3600s, [] { return true; });
    EXPECT_FALSE(check.accepted);
    EXPECT_EQ(check.message, "the model check was stopped");
}

TEST_F(EngineModelChecker, OnlyRegularFilesAreOpened)
{
    const auto fifo = models.getChildFile("pipe.pt");
    ASSERT_EQ(mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto link = models.getChildFile("link.pt");
    ASSERT_TRUE(fifo.createSymbolicLink(link, true));
    for (const auto& path :
         {fifo.getFullPathName(), link.getFullPathName(), juce::String("/dev/zero"), models.getFullPathName(),
          models.getChildFile("missing.pt").getFullPathName(), juce::String()})
        EXPECT_EQ(ModelFile::open(path.toStdString()), nullptr) << path;
    EXPECT_NE(ModelFile::open(save(model_fixtures::gain(), "gain")), nullptr);
}
} // namespace
