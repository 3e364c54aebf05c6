#include "EngineTestSupport.h"

#include "VarelonParameters.h"

#include <cmath>

namespace
{
using namespace varelon_parameters;

// Call 1 is the load's warm-up (0.5 s of 256 ms blocks), so call 2 is the first block played.
std::string onFirstPlayedBlock(const std::string& badResult, const std::string& otherwise = "x")
{
    return badResult + " if self.forward_count == 2 else " + otherwise;
}

class EngineBadModel : public EngineTest
{
protected:
    EngineBadModel()
    {
        setParameter(param_name_wetgain, 1.0f);
        setParameter(param_name_drygain, 0.0f);
        prepare();
    }

    void loadReturning(const std::string& expression, const std::string& name)
    {
        loadModel(save(model_fixtures::returning(expression, "Tensor"), name));
    }

    // The wet signal of a 0.5 sine from the block that goes wrong on: never louder than the input, and in
    // the next two blocks that play (a loaded machine may make some late) finite and the input itself.
    void expectLaterBlocksCarryTheInput()
    {
        const auto wrong = process(sine(2 * testBlock));
        for (int channel = 0; channel < 2; ++channel)
            EXPECT_LE(peak(wrong, channel, 0, 2 * testBlock), 0.52f) << "channel " << channel;
        for (int block = 0; block < 2; ++block)
        {
            const auto output = untilOnePlays(sine(testBlock));
            for (int channel = 0; channel < 2; ++channel)
            {
                SCOPED_TRACE(testing::Message() << "block " << block << ", channel " << channel);
                const auto* samples = output.getReadPointer(channel);
                EXPECT_TRUE(
                    std::all_of(samples, samples + testBlock, [](float s) { return std::isfinite(s); }));
                EXPECT_NEAR(peak(output, channel, 0, testBlock), 0.5f, 0.02f);
            }
        }
    }
};

TEST_F(EngineBadModel, ABlockOfNonFiniteOutOfRangeOrUnreadableOutputCostsOnlyThatBlock)
{
    const std::string cases[] = {
        "x * float('inf')",
        "x * float('-inf')",
        "x * float('nan')",
        // Finite but beyond any audio (64): the high-pass would ring with it for seconds.
        "x * 129.0",
        "x * -1.0e6",
        "x * 1.0e20",
        // Neither a sparse nor a meta-device result may end the inference job.
        "x.to_sparse()",
        "torch.empty([2, n], device=torch.device('meta'))",
    };
    testing::internal::CaptureStderr();
    for (const auto& bad : cases)
    {
        SCOPED_TRACE(bad);
        loadReturning(onFirstPlayedBlock(bad), "bad" + std::to_string(&bad - cases));
        expectLaterBlocksCarryTheInput();
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(EngineBadModel, ABlockOfNoneOrOfTheWrongLengthKeepsLaterBlocksAtTheReportedLatency)
{
    struct Case
    {
        const char* result;
        const char* returnType;
    };
    const Case cases[] = {
        {"None", "Optional[Tensor]"},
        {"x[:, 1:].contiguous()", "Tensor"},
        {"torch.cat([x, x[:, :1]], 1)", "Tensor"},
    };
    setParameter(param_name_drygain, 0.5f);
    testing::internal::CaptureStderr();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.result);
        loadModel(save(model_fixtures::returning(onFirstPlayedBlock(c.result), c.returnType),
                       "length" + std::to_string(&c - cases)));
        process(sine(2 * testBlock));
        expectImpulsesAtTheReportedLatency();
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(EngineBadModel, ANewModelStartsWithAClearHighPass)
{
    loadModel(save(model_fixtures::gain(100.0), "loud")); // loud, but not beyond what a block may hold
    process(sine(4 * testBlock));
    loadModel(save(model_fixtures::gain(1.0), "identity"));
    expectLaterBlocksCarryTheInput();
}

TEST_F(EngineBadModel, AModelThatResizesItsInputsGetsFreshOnes)
{
    // Resizing frees the storage the job fills each block; afterwards the model is a plain gain of 2 × p1.
    const std::string cases[] = {
        "x.resize_([2, n * 64])[:, :n].contiguous()",
        "c.resize_([4, n * 64])[:2, :n].contiguous()",
        "x.t_()[:, :2].t().contiguous()",
    };
    testing::internal::CaptureStderr();
    for (const auto& bad : cases)
    {
        SCOPED_TRACE(bad);
        loadReturning(onFirstPlayedBlock(bad, "x * 2.0 * c[0:1]"), "resizing" + std::to_string(&bad - cases));
        expectLaterBlocksCarryTheInput();
    }
    const auto printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(printed, "resized or replaced its input tensors"), std::size(cases)) << printed;
}

TEST_F(EngineBadModel, InputsAModelResizedOutsideItsBlockCallAreMadeAnew)
{
    // The model keeps the job's input tensor and its reset resizes it, which frees the storage the job
    // writes each block into; AddressSanitizer shows a write into freed memory when the job misses it.
    loadModel(save(model_fixtures::keepingInputResizedOnReset(), "keeping"));
    process(sine(2 * testBlock));
    // A preparation of the model in use, with the engine held off it as every preparation does.
    processor->beginEngineBusy();
    processor->resetQueues();
    processor->prepareModel(testRate, testBlock, 0.5);
    processor->endEngineBusy();
    expectLaterBlocksCarryTheInput();
}

TEST_F(EngineBadModel, AModelFailingEveryBlockIsReportedInFullOncePerJob)
{
    testing::internal::CaptureStderr();
    // Its warm-up call works (a warm-up that fails refuses the file); every block played fails.
    using model_fixtures::Misdeed;
    loadModel(
        save(model_fixtures::misbehaving("forward_bt", "self.forward_count >= 2", Misdeed::raiseAnError),
             "failing"));
    process(sine(8 * testBlock));
    destroyProcessor();
    const auto printed = testing::internal::GetCapturedStderr();
    // The first block played; the other blocks' failures are counted.
    EXPECT_EQ(occurrences(printed, "error running the model\n"), 1u) << printed;
    EXPECT_GE(occurrences(printed, "more failed blocks"), 1u) << printed;
}
} // namespace
