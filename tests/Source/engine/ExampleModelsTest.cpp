#include "ModelFixtures.h"
#include "TempSettingsFolder.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <map>
#include <string>

namespace
{
// How much every attribute holds: elements of a tensor, entries of a list or dict, bytes of a string.
std::map<std::string, size_t> attributeSizes(const torch::jit::Module& module)
{
    std::map<std::string, size_t> sizes;
    for (const auto& attribute : module.named_attributes())
    {
        const auto& value = attribute.value;
        size_t size = 0;
        if (value.isTensor())
            size = static_cast<size_t>(value.toTensor().numel());
        else if (value.isList())
            size = value.toListRef().size();
        else if (value.isGenericDict())
            size = value.toGenericDict().size();
        else if (value.isString())
            size = value.toStringRef().size();
        sizes[attribute.name] = size;
    }
    return sizes;
}

void play(torch::jit::Module& module, int blocks)
{
    const auto x = torch::rand({2, 512});
    const auto c = torch::full({4, 512}, 0.5);
    for (int i = 0; i < blocks; ++i)
        module.get_method("forward_bt")({x, c});
}

// The models a new user plays for hours keep nothing per call, so they never grow.
TEST(EngineExampleModels, KeepNothingPerCall)
{
    TempSettingsFolder folder;
    model_fixtures::writeExampleModels(folder.folder.getFullPathName().toStdString());
    for (const auto* name : {"gain.pt", "soft_clip.pt", "delay.pt"})
    {
        SCOPED_TRACE(name);
        auto module = torch::jit::load(folder.folder.getChildFile(name).getFullPathName().toStdString());
        torch::InferenceMode inference;
        module.get_method("set_daw_sample_rate_and_buffer_size")({48000, 512});
        module.get_method("reset")({});
        play(module, 1);
        const auto afterOneBlock = attributeSizes(module);
        play(module, 50);
        module.get_method("reset")({});
        EXPECT_EQ(attributeSizes(module), afterOneBlock);
    }
}
} // namespace
