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
        const char* messagePart;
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
         60s, false, "PytorchStreamReader"},
        {"damaged constants",
         [&]
         {
             const auto path = models.getChildFile("damaged.pt").getFullPathName().toStdString();
             model_fixtures::saveWithRecord(model_fixtures::gain(), path, "constants.pkl", crashingConstants);
             return path;
         },
         60s, false, ""}, // kills the checker, or makes the runtime raise, depending on the allocator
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
        EXPECT_TRUE(juce::String(check.message).contains(c.messagePart)) << check.message;
        if (c.accepted)
            EXPECT_EQ(check.message, "");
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
    // Opened all the same (a path may have been swapped since it was looked at), none of them is kept.
    for (const auto& path :
         {fifo.getFullPathName(), link.getFullPathName(), juce::String("/dev/zero"), models.getFullPathName(),
          models.getChildFile("missing.pt").getFullPathName(), juce::String()})
    {
        EXPECT_FALSE(ModelFile::namesRegularFile(path.toStdString())) << path;
        EXPECT_EQ(ModelFile::open(path.toStdString()), nullptr) << path;
    }
    const auto model = save(model_fixtures::gain(), "gain");
    EXPECT_TRUE(ModelFile::namesRegularFile(model));
    EXPECT_NE(ModelFile::open(model), nullptr);
}
} // namespace
