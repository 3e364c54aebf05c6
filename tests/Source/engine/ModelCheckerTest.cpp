#include "EngineTestSupport.h"

#include "ModelCheckProtocol.h"
#include "ModelCheckService.h"
#include "ModelChecker.h"
#include "ModelFile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using namespace model_fixtures;
using EngineModelChecker = EngineTest;

constexpr auto generousLimit = std::chrono::milliseconds(120s);
// Long enough for a check that works, short enough that a test of a hang does not wait long.
constexpr auto shortLimit = std::chrono::milliseconds(3s);

const auto never = [] { return false; };

// The state letter and the parent of a process ('Z' for a zombie); 0 for a process that has gone.
std::pair<char, pid_t> stateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (name) state ppid ...: the name may hold spaces and parentheses, so read after the last ')'.
    const auto close = line.rfind(')');
    char state = 0;
    pid_t ppid = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return {0, 0};
    return {state, ppid};
}

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    auto* folder = ::opendir("/proc");
    if (folder == nullptr)
        return children;
    while (const auto* entry = ::readdir(folder))
    {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid > 0 && stateOf(pid).second == parent)
            children.push_back(pid);
    }
    ::closedir(folder);
    return children;
}

long long residentBytes(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

int threadsOf(pid_t pid)
{
    return juce::File("/proc/" + std::to_string(pid) + "/task")
        .getNumberOfChildFiles(juce::File::findDirectories);
}

// The checker service: this process's child that runs the checker beside the test executable.
std::vector<pid_t> checkerServices()
{
    std::vector<pid_t> services;
    for (const auto pid : childrenOf(::getpid()))
    {
        char target[4096] = {};
        const auto length =
            ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
        if (length > 0 && juce::String(target).endsWith("varelon-model-checker"))
            services.push_back(pid);
    }
    return services;
}

TEST_F(EngineModelChecker, TheCheckMakesTheAppsCallsAndRefusesWhatWouldEndOrHangTheApp)
{
    struct Case
    {
        const char* name;
        std::function<std::string()> write;
        double rate;
        int block;
        std::chrono::milliseconds timeLimit;
        bool accepted;
        const char* messagePart;
    };
    const auto model = [this](torch::jit::Module (*build)(), const char* name)
    { return [this, build, name] { return save(build(), name); }; };
    const auto misbehavingModel =
        [this](const char* method, const char* condition, Misdeed misdeed, const char* name)
    { return [=] { return save(misbehaving(method, condition, misdeed), name); }; };
    const auto divide = Misdeed::divideInt64MinByMinusOne;
    const Case cases[] = {
        {"a model", [&] { return save(gain(1.0, 12), "gain"); }, 48000, 512, generousLimit, true, ""},
        // What the app lets fail and plays on with: no configuration, no reset, no latency.
        {"only forward_bt", model(forwardOnly, "forward-only"), 48000, 512, generousLimit, true, ""},
        {"a configuration that returns None", model(configurationReturningNone, "configuration-none"), 48000,
         512, generousLimit, true, ""},
        {"a latency that is no integer",
         [&] { return save(latencyReturning("None", "Optional[int]"), "latency"); }, 48000, 512,
         generousLimit, true, ""},
        {"no archive at all",
         [&]
         {
             const auto file = models.getChildFile("text.pt");
             file.replaceWithText("not a TorchScript archive");
             return file.getFullPathName().toStdString();
         },
         48000, 512, generousLimit, false, "PytorchStreamReader"},
        {"damaged constants",
         [&]
         {
             const auto path = models.getChildFile("damaged.pt").getFullPathName().toStdString();
             saveWithRecord(gain(), path, "constants.pkl", crashingConstants);
             return path;
         },
         48000, 512, generousLimit, false, ""}, // kills the checker, or makes the runtime raise
        // The warm-up's calls: all of them, and an error in one refuses the file.
        {"a warm-up call that raises", [&] { return save(failingOnCall(2), "failing"); }, 48000, 512,
         generousLimit, false, "fixture failure on call 2"},
        {"a warm-up result that is no tensor", [&] { return save(returning("7", "int"), "int"); }, 48000, 512,
         generousLimit, false, "error running the model"},
        {"SIGFPE from the 2nd forward_bt call",
         misbehavingModel("forward_bt", "self.forward_count >= 2", divide, "sigfpe-2nd"), 48000, 512,
         generousLimit, false, "the model checker crashed"},
        // However long a block lasts, at least one call is checked.
        {"SIGFPE from the 1st forward_bt call, blocks of 0.512 s at 16000 Hz",
         misbehavingModel("forward_bt", "self.forward_count >= 1", divide, "sigfpe-1st"), 16000, 8192,
         generousLimit, false, "the model checker crashed"},
        {"SIGFPE from the 1st forward_bt call, blocks of 0.512 s at 8000 Hz",
         misbehavingModel("forward_bt", "self.forward_count >= 1", divide, "sigfpe-1st"), 8000, 4096,
         generousLimit, false, "the model checker crashed"},
        {"SIGFPE from the 1st forward_bt call, blocks of 0.512 s at 48000 Hz",
         misbehavingModel("forward_bt", "self.forward_count >= 1", divide, "sigfpe-1st"), 48000, 24576,
         generousLimit, false, "the model checker crashed"},
        {"a loop from the 2nd forward_bt call",
         misbehavingModel("forward_bt", "self.forward_count >= 2", Misdeed::loopForever, "loop-2nd"), 48000,
         512, shortLimit, false, "the model checker timed out"},
        // The calls after the warm-up: its closing reset, then the latency.
        {"SIGFPE in the reset after the warm-up",
         misbehavingModel("reset", "self.forward_count > 0", divide, "sigfpe-reset"), 48000, 512,
         generousLimit, false, "the model checker crashed"},
        {"SIGFPE in the latency after the warm-up",
         misbehavingModel("calc_min_delay_samples", "self.forward_count > 0", divide, "sigfpe-latency"),
         48000, 512, generousLimit, false, "the model checker crashed"},
        // Exactly the settings given: nothing else is tried.
        {"SIGFPE at block size 1024, checked at 512",
         misbehavingModel("forward_bt", "self.block_size == 1024", divide, "sigfpe-1024"), 48000, 512,
         generousLimit, true, ""},
        {"SIGFPE at block size 1024, checked at 1024",
         misbehavingModel("forward_bt", "self.block_size == 1024", divide, "sigfpe-1024"), 48000, 1024,
         generousLimit, false, "the model checker crashed"},
        {"a crash once configured, checked unconfigured",
         misbehavingModel("forward_bt", "self.block_size > 0", divide, "sigfpe-configured"), 0, 0,
         generousLimit, true, ""},
        {"a crash once configured, checked at 44100 and 64",
         misbehavingModel("forward_bt", "self.block_size > 0", divide, "sigfpe-configured"), 44100, 64,
         generousLimit, false, "the model checker crashed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = ModelFile::open(c.write());
        ASSERT_NE(file, nullptr);
        const auto check =
            checkModel(*file, c.rate, c.block, c.timeLimit, never, processor->modelCheckService.get());
        EXPECT_EQ(check.accepted, c.accepted) << check.message;
        EXPECT_TRUE(juce::String(check.message).contains(c.messagePart)) << check.message;
        if (c.accepted)
            EXPECT_EQ(check.message, "");
    }
}

TEST_F(EngineModelChecker, AModelThatExhaustsTheMemoryLimitIsRefused)
{
    if (!model_check_protocol::limitsMemory)
        GTEST_SKIP() << "a sanitizer's runtime reserves more address space than any limit would leave";
    // Also where the app drops the error (a reset), and where the runtime raises no error of its own.
    for (const auto* method : {"forward_bt", "reset", "set_daw_sample_rate_and_buffer_size"})
    {
        SCOPED_TRACE(method);
        const auto file = ModelFile::open(save(misbehaving(method, "True", Misdeed::allocate30GiB), "huge"));
        ASSERT_NE(file, nullptr);
        const auto check =
            checkModel(*file, 48000, 512, generousLimit, never, processor->modelCheckService.get());
        EXPECT_FALSE(check.accepted);
        EXPECT_TRUE(juce::String(check.message).contains("more memory than a check allows")) << check.message;
    }
}

// A model that forks tasks gets the same verdict at every check: the tasks run where the app runs them,
// on the thread that calls the model, in each check process.
TEST_F(EngineModelChecker, AModelThatForksTasksIsAcceptedAtEveryCheck)
{
    const auto file = ModelFile::open(save(forkingGain(0.5), "forking"));
    ASSERT_NE(file, nullptr);
    for (int check = 1; check <= 8; ++check)
    {
        const auto result =
            checkModel(*file, 48000, 512, generousLimit, never, processor->modelCheckService.get());
        EXPECT_TRUE(result.accepted) << "check " << check << ": " << result.message;
    }
}

// In a check process too, what a model forks runs on the thread that calls the model: while the forked
// task runs, the process has no more threads than one that runs the same work without a fork.
TEST_F(EngineModelChecker, ACheckProcessRunsAModelsForkedTasksOnItsOwnThread)
{
    constexpr long long filledBytes = 512ll << 20;
    // Counted once the model's tensor is filled: it is then in its endless loop.
    const auto threadsOfTheCheck = [&](bool inForkedTask, const char* name)
    {
        const auto file = ModelFile::open(save(residentAndEndless(inForkedTask), name));
        int threads = 0;
        const auto filled = [&]
        {
            for (const auto service : checkerServices())
                for (const auto pid : childrenOf(service))
                    if (residentBytes(pid) >= filledBytes)
                        threads = threadsOf(pid);
            return threads > 0;
        };
        const auto check =
            checkModel(*file, 48000, 512, generousLimit, filled, processor->modelCheckService.get());
        EXPECT_EQ(check.message, "the model check was stopped") << name;
        return threads;
    };
    const int unforked = threadsOfTheCheck(false, "unforked");
    EXPECT_LE(threadsOfTheCheck(true, "forked"), unforked);
}

TEST_F(EngineModelChecker, TheLoadReadsTheBytesThatWereChecked)
{
    const auto path = save(gain(0.5), "rewritten");
    const auto file = ModelFile::open(path);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(
        checkModel(*file, 48000, 512, generousLimit, never, processor->modelCheckService.get()).accepted);

    // Rewritten in place, as a training script saving into the models folder does: same inode, other bytes.
    const auto replacement = save(gain(2.0), "replacement");
    {
        std::ifstream source(replacement, std::ios::binary);
        std::ofstream target(path, std::ios::binary | std::ios::in | std::ios::trunc);
        target << source.rdbuf();
    }
    ASSERT_EQ(torch::jit::load(path).attr("gain").toDouble(), 2.0);
    EXPECT_EQ(torch::jit::load(file->procPath()).attr("gain").toDouble(), 0.5);
    EXPECT_EQ(processor->model->load(file->procPath()), "");
    EXPECT_EQ(processor->model->currentModule().attr("gain").toDouble(), 0.5);
}

TEST_F(EngineModelChecker, AStopRequestEndsTheCheckAndItsProcess)
{
    const auto file = ModelFile::open(save(endless(), "endless"));
    ASSERT_NE(file, nullptr);
    auto& service = *processor->modelCheckService;
    // Asked at once, and once the model hangs (the check process has started: the service has a child more).
    int polls = 0;
    const auto check = checkModel(
        *file, 48000, 512, 3600s, [&] { return ++polls > 100; }, &service);
    EXPECT_FALSE(check.accepted);
    EXPECT_EQ(check.message, "the model check was stopped");
    EXPECT_EQ(checkModel(
                  *file, 48000, 512, 3600s, [] { return true; }, &service)
                  .message,
              "the model check was stopped");

    // The check processes are gone: only the ready one stays beside the service.
    const auto services = checkerServices();
    ASSERT_EQ(services.size(), 1u);
    waitUntil([&] { return childrenOf(services.front()).size() <= 1; });
}

TEST_F(EngineModelChecker, AServiceThatEndsIsReapedAtOnceStartedAgainAndNoneOutlivesItsOwner)
{
    const auto file = ModelFile::open(save(gain(), "gain"));
    ASSERT_NE(file, nullptr);
    auto& service = *processor->modelCheckService;
    ASSERT_TRUE(checkModel(*file, 48000, 512, generousLimit, never, &service).accepted);

    const auto first = checkerServices();
    ASSERT_EQ(first.size(), 1u);
    ::kill(first.front(), SIGKILL);
    // Reaped without a check asked for: no zombie of it stays (a reaped pid is gone, or another's).
    waitUntil([&] { return stateOf(first.front()).second != ::getpid(); });
    EXPECT_TRUE(checkModel(*file, 48000, 512, generousLimit, never, &service).accepted);
    const auto second = checkerServices();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second.front(), first.front());

    // Deleting the processor ends the service and reaps it: no process of it stays, not even a zombie.
    destroyProcessor();
    EXPECT_TRUE(checkerServices().empty());
}

TEST_F(EngineModelChecker, WithoutAServiceACheckStartsItsOwn)
{
    const auto file = ModelFile::open(save(gain(), "gain"));
    ASSERT_NE(file, nullptr);
    const auto before = checkerServices().size();
    EXPECT_TRUE(checkModel(*file, 48000, 512, generousLimit, never).accepted);
    EXPECT_EQ(checkerServices().size(), before);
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
    const auto model = save(gain(), "gain");
    EXPECT_TRUE(ModelFile::namesRegularFile(model));
    EXPECT_NE(ModelFile::open(model), nullptr);
}

TEST_F(EngineModelChecker, ACopyEndsWhenAskedToStop)
{
    // Sparse: three chunks and a byte that cost nothing on disk.
    const auto path = models.getChildFile("large.pt").getFullPathName().toStdString();
    {
        std::ofstream create(path);
    }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(3 * ModelFile::copyChunkBytes + 1)), 0);
    int asked = 0;
    errno = 0;
    EXPECT_EQ(ModelFile::open(path, [&] { return ++asked == 2; }), nullptr);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(asked, 2) << "the copy went on after the stop request";
}

TEST_F(EngineModelChecker, AServiceThatStopsTakingRequestsIsReplacedAndNeverBlocksTheLoader)
{
    prepare();
    loadModel(save(gain(), "gain"));
    const auto bad = [this](int n)
    {
        const auto file = models.getChildFile("bad" + std::to_string(n) + ".pt");
        file.replaceWithText("not a TorchScript archive");
        return file.getFullPathName().toStdString();
    };
    auto& service = *processor->modelCheckService;
    service.takeLimit = 300ms;
    const auto loadsStarted = [this]
    { return std::count(loadingFlags.begin(), loadingFlags.end(), juce::var(true)); };

    const auto stopped = checkerServices();
    ASSERT_EQ(stopped.size(), 1u);
    ASSERT_EQ(::kill(stopped.front(), SIGSTOP), 0);
    // Its check process that was ready may take one more request; then nobody takes them. Each file is
    // still judged (by a new service), not refused for the time limit.
    for (int load = 0; load < 3; ++load)
    {
        const auto before = errorLog();
        loadModel(bad(load));
        const auto added = errorLog().substring(before.length());
        EXPECT_TRUE(added.contains("PytorchStreamReader")) << added;
    }
    EXPECT_EQ(stateOf(stopped.front()).first, 0) << "the stopped service is still there";

    // Stopped again: choice after choice queues a request it never takes, until its queue is full. The
    // loader never blocks on it, and the processor's deletion returns.
    const auto again = checkerServices();
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(::kill(again.front(), SIGSTOP), 0);
    constexpr int choices = 600;
    for (int choice = 0; choice < choices; ++choice)
    {
        // Each choice waits until its load has sent its request (the check has begun), then the next one
        // ends that check.
        const auto started = loadsStarted();
        processor->updateEngine(bad(choice % 2));
        waitUntil([&] { return loadsStarted() > started; });
        if (HasFatalFailure())
            return;
    }
    waitForLoads();
    const auto last = errorLog().fromLastOccurrenceOf("error loading the model", false, false);
    EXPECT_TRUE(last.contains("PytorchStreamReader")) << last;
    destroyProcessor();
    EXPECT_TRUE(checkerServices().empty());
}

TEST_F(EngineModelChecker, ARequestStoppedBeforeItWasTakenCostsAHealthyServiceNothing)
{
    const auto file = ModelFile::open(save(gain(), "gain"));
    ASSERT_NE(file, nullptr);
    auto& service = *processor->modelCheckService;
    ASSERT_TRUE(checkModel(*file, 48000, 512, generousLimit, never, &service).accepted);
    const auto healthy = checkerServices();
    ASSERT_EQ(healthy.size(), 1u);

    // Stopped at once: the request is abandoned before the service could take it.
    EXPECT_EQ(checkModel(
                  *file, 48000, 512, generousLimit, [] { return true; }, &service)
                  .message,
              "the model check was stopped");
    // The next request comes after a pause longer than the take limit (shortened for the test).
    service.takeLimit = 20ms;
    std::this_thread::sleep_for(2 * service.takeLimit.load());
    std::string error;
    const int socket = service.submit(*file, 48000, 512, error);
    ASSERT_GE(socket, 0) << error;
    ::close(socket);
    EXPECT_EQ(checkerServices(), healthy) << "the healthy service was replaced";
}

TEST_F(EngineModelChecker, ARequestNeverWaitsForAServiceThatTakesNone)
{
    const auto file = ModelFile::open(save(gain(), "gain"));
    ASSERT_NE(file, nullptr);
    auto& service = *processor->modelCheckService;
    ASSERT_TRUE(checkModel(*file, 48000, 512, generousLimit, never, &service).accepted);
    // Only a full queue can tell this stopped service from a busy one.
    service.takeLimit = std::chrono::hours(1);
    const auto stopped = checkerServices();
    ASSERT_EQ(stopped.size(), 1u);
    ASSERT_EQ(::kill(stopped.front(), SIGSTOP), 0);
    // Far more requests than its queue holds.
    for (int request = 0; request < 3000; ++request)
    {
        std::string error;
        const int socket = service.submit(*file, 48000, 512, error);
        ASSERT_GE(socket, 0) << error;
        ::close(socket);
    }
    EXPECT_EQ(stateOf(stopped.front()).first, 0) << "the stopped service is still there";
}

TEST_F(EngineModelChecker, AModelThatCrashesFromItsSecondCallIsRefusedAndTheAppStaysUp)
{
    prepare(48000, 512);
    loadModel(save(gain(), "gain"));
    loadModel(save(misbehaving("forward_bt", "self.forward_count >= 2", Misdeed::divideInt64MinByMinusOne),
                   "sigfpe-2nd"));
    EXPECT_TRUE(errorLog().contains("the model checker crashed")) << errorLog();
    EXPECT_EQ(processor->model->currentModule().attr("gain").toDouble(), 1.0);
}
} // namespace
