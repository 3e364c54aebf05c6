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

    // The wet signal of a 0.5 sine after the block that went wrong: finite, never louder than the input, and
    // the input itself in at least two of the three blocks (a loaded machine may make one of them late).
    void expectLaterBlocksCarryTheInput()
    {
        const auto output = process(sine(5 * testBlock));
        for (int channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE(testing::Message() << "channel " << channel);
            int blocksWithInput = 0;
            for (int block = 2; block < 5; ++block)
            {
                const auto* samples = output.getReadPointer(channel, block * testBlock);
                EXPECT_TRUE(
                    std::all_of(samples, samples + testBlock, [](float s) { return std::isfinite(s); }));
                const float level = peak(output, channel, block * testBlock, testBlock);
                EXPECT_LE(level, 0.52f) << "block " << block;
                blocksWithInput += level >= 0.48f ? 1 : 0;
            }
            EXPECT_GE(blocksWithInput, 2);
        }
    }
};

TEST_F(EngineBadModel, ABlockOfNonFiniteOrUnreadableOutputCostsOnlyThatBlock)
{
    const std::string cases[] = {
        "x * float('inf')",
        "x * float('-inf')",
        "x * float('nan')",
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

TEST_F(EngineBadModel, ANewModelStartsWithAClearHighPass)
{
    loadModel(save(model_fixtures::gain(1.0e30), "huge"));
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
    loadModel(save(model_fixtures::failingOnCall(0), "failing"));
    process(sine(8 * testBlock));
    destroyProcessor();
    const auto printed = testing::internal::GetCapturedStderr();
    // The load's warm-up and the first block played; the other blocks' failures are counted.
    EXPECT_EQ(occurrences(printed, "error running the model\n"), 2u) << printed;
    EXPECT_GE(occurrences(printed, "more failed blocks"), 1u) << printed;
}
} // namespace
