/*
 * Builds TorchScript modules in memory for tests and for example models. Each fixture starts from
 * the default sources in Methods, replaces or clears some, and hands them to build, which
 * registers a common set of attributes, runs the fixture's own registrations, then compiles each
 * non-empty source with a resolver that also knows fork. Most fixtures log into calls and
 * forward_count so tests can read back what ran; the example models strip those lines with
 * withoutHistory first. saveWithRecord writes a module's archive with one record swapped, and
 * writeExampleModels saves three examples to a folder.
 */
#include "ModelFixtures.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/frontend/resolver.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>

namespace model_fixtures
{
namespace
{
// The methods of a model; an empty text leaves that method out.
struct Methods
{
    // Delays by latency samples: the stored delay columns go before the scaled input, the last
    // latency columns become the new delay, and the first n are returned. With latency 2 and n 4,
    // the output is the two old delay columns, then the first two scaled input columns. x must
    // have two rows to match delay.
    std::string forward = R"(
def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
    self.calls.append("forward")
    self.forward_count += 1
    self.last_x = x.clone()
    self.last_c = c.clone()
    n = x.size(1)
    y = torch.cat([self.delay, x * self.gain], 1)
    self.delay = y[:, n:].clone()
    return y[:, :n].contiguous()
)";
    // Logs the rate and block size, keeps the block size in block_size and returns 0.
    std::string configure = R"(
def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
    self.calls.append("set " + str(sample_rate) + " " + str(block_size))
    self.block_size = block_size
    return 0
)";
    std::string latency = R"(
def calc_min_delay_samples(self) -> int:
    return self.latency
)";
    // Empties the delay line back to zeros of the same 2 × latency shape that build creates.
    std::string reset = R"(
def reset(self):
    self.calls.append("reset")
    self.delay = torch.zeros(2, self.latency)
)";
};

// The names a fixture's source may use: torch's functions, and fork, which the source of a saved model
// names as a builtin and which compiling from text does not otherwise know.
struct FixtureResolver final : torch::jit::NativeResolver
{
    // fork resolves to the prim::fork special form; every other name falls through to
    // NativeResolver.
    std::shared_ptr<torch::jit::SugaredValue> resolveValue(const std::string& name,
                                                           torch::jit::GraphFunction& function,
                                                           const torch::jit::SourceRange& location) override
    {
        if (name == "fork")
            return torch::jit::SpecialFormValue::create(c10::prim::fork);
        return NativeResolver::resolveValue(name, function, location);
    }
};

// addAttributes registers what a fixture's own methods use before they are compiled.
torch::jit::Module build(const std::string& name, const Methods& methods, double gain = 1.0,
                         std::int64_t latency = 0,
                         const std::function<void(torch::jit::Module&)>& addAttributes = {})
{
    torch::jit::Module module(name);
    module.register_attribute("calls", c10::ListType::ofStrings(), c10::List<std::string>());
    module.register_attribute("forward_count", c10::IntType::get(), std::int64_t{0});
    module.register_attribute("gain", c10::FloatType::get(), gain);
    module.register_attribute("latency", c10::IntType::get(), latency);
    // The delay width equals latency, so the default forward lags by exactly that many samples;
    // with latency 0 it is just x * gain.
    module.register_attribute("delay", c10::TensorType::get(), torch::zeros({2, latency}));
    module.register_attribute("state", c10::TensorType::get(), torch::zeros({1}));
    // Zero columns until the first forward call stores real inputs.
    module.register_attribute("last_x", c10::TensorType::get(), torch::zeros({2, 0}));
    module.register_attribute("last_c", c10::TensorType::get(), torch::zeros({4, 0}));
    module.register_attribute("block_size", c10::IntType::get(), std::int64_t{0});
    // Runs before define, since compiling a source that reads an attribute the module lacks fails.
    if (addAttributes)
        addAttributes(module);
    const auto resolver = std::make_shared<FixtureResolver>();
    // Empty sources are skipped, so those methods are absent from the module.
    for (const auto* source : {&methods.forward, &methods.configure, &methods.latency, &methods.reset})
        if (!source->empty())
            module.define(*source, resolver);
    return module;
}

// The generated forward logs the call and binds n to the block length, so the expression may use
// n; it returns the expression under the given type.
std::string forwardReturning(const std::string& expression, const std::string& returnType)
{
    return "\ndef forward_bt(self, x: Tensor, c: Tensor) -> " + returnType + ":\n" +
           "    self.calls.append(\"forward\")\n" + "    self.forward_count += 1\n" + "    n = x.size(1)\n" +
           "    return " + expression + "\n";
}
} // namespace

torch::jit::Module gain(double gain, std::int64_t latency)
{
    return build("Gain", Methods{}, gain, latency);
}

torch::jit::Module none()
{
    Methods methods;
    methods.forward = forwardReturning("None", "Optional[Tensor]");
    return build("ReturnsNone", methods);
}

torch::jit::Module failingOnCall(std::int64_t call)
{
    Methods methods;
    // fail_at 0 fails every call; otherwise only the call whose count equals fail_at fails. With
    // call 3, calls 1 and 2 pass, 3 fails, and 4 onward pass.
    methods.forward = R"(
def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
    self.calls.append("forward")
    self.forward_count += 1
    failing = self.fail_at == 0 or self.forward_count == self.fail_at
    assert not failing, "fixture failure on call " + str(self.forward_count)
    return x
)";
    return build("Failing", methods, 1.0, 0,
                 [call](torch::jit::Module& module)
                 { module.register_attribute("fail_at", c10::IntType::get(), call); });
}

torch::jit::Module returning(const std::string& expression, const std::string& returnType)
{
    Methods methods;
    methods.forward = forwardReturning(expression, returnType);
    return build("Returning", methods);
}

torch::jit::Module latencyReturning(const std::string& expression, const std::string& returnType)
{
    Methods methods;
    // Only calc_min_delay_samples changes; forward, configure and reset keep their defaults.
    methods.latency =
        "\ndef calc_min_delay_samples(self) -> " + returnType + ":\n    return " + expression + "\n";
    return build("Latency", methods);
}

// Leaves only the default forward_bt, which with latency 0 passes x * gain straight through.
torch::jit::Module forwardOnly()
{
    Methods methods;
    methods.configure.clear();
    methods.latency.clear();
    methods.reset.clear();
    return build("ForwardOnly", methods);
}

torch::jit::Module configurationReturningNone()
{
    Methods methods;
    // Declared Optional[int] and returns None, without setting block_size.
    methods.configure = R"(
def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> Optional[int]:
    self.calls.append("set " + str(sample_rate) + " " + str(block_size))
    return None
)";
    return build("ConfigurationNone", methods);
}

torch::jit::Module stateful()
{
    Methods methods;
    // state grows by 1 on each call and is added to x; reset zeroes it in place, so the first call
    // after a reset returns x + 1.
    methods.forward = R"(
def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
    self.calls.append("forward")
    self.forward_count += 1
    self.state = self.state + 1.0
    return x + self.state
)";
    methods.reset = R"(
def reset(self):
    self.calls.append("reset")
    self.state.zero_()
)";
    return build("Stateful", methods);
}

torch::jit::Module convolution(std::int64_t channels, std::int64_t kernel)
{
    Methods methods;
    // Maps two channels to channels and back, with tanh between. Padding kernel/2 keeps the length
    // n for an odd kernel, e.g. kernel 5 with padding 2. Nothing is logged.
    methods.forward = R"(
def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
    h = torch.tanh(torch.conv1d(x.unsqueeze(0), self.w1, padding=self.padding))
    return torch.conv1d(h, self.w2, padding=self.padding).squeeze(0).contiguous()
)";
    return build("Convolution", methods, 1.0, 0,
                 [channels, kernel](torch::jit::Module& module)
                 {
                     // Fixed weights: every build of the same size costs the same.
                     torch::manual_seed(1);
                     // With 8 channels and kernel 3 the scale is 1/24, keeping the random weights
                     // small.
                     const double scale = 1.0 / static_cast<double>(channels * kernel);
                     module.register_attribute("w1", c10::TensorType::get(),
                                               torch::randn({channels, 2, kernel}) * scale);
                     module.register_attribute("w2", c10::TensorType::get(),
                                               torch::randn({2, channels, kernel}) * scale);
                     module.register_attribute("padding", c10::IntType::get(), kernel / 2);
                 });
}

torch::jit::Module forkingGain(double gain)
{
    Methods methods;
    // scaled runs as a forked task and is awaited, giving x * gain with no delay line.
    methods.forward = R"(
def scaled(self, x: Tensor) -> Tensor:
    return x * self.gain

def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
    self.calls.append("forward")
    self.forward_count += 1
    scaling = fork(self.scaled, x)
    return torch.wait(scaling)
)";
    return build("ForkingGain", methods, gain);
}

torch::jit::Module residentAndEndless(bool inForkedTask)
{
    Methods methods;
    // Fills a large tensor kept in filled, then spins in a counting loop. inForkedTask picks
    // whether that work runs directly or through fork and wait.
    methods.forward = std::string(R"(
def fill_and_loop(self, x: Tensor) -> Tensor:
    self.filled = torch.ones([134217728])
    i = 0
    while i >= 0:
        i += 1
    return x

def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
)") + (inForkedTask ? "    return torch.wait(fork(self.fill_and_loop, x))\n"
                    : "    return self.fill_and_loop(x)\n");
    // filled must exist before compiling, since the method assigns it; it starts empty.
    return build("ResidentAndEndless", methods, 1.0, 0,
                 [](torch::jit::Module& module)
                 { module.register_attribute("filled", c10::TensorType::get(), torch::zeros({0})); });
}

torch::jit::Module endless()
{
    Methods methods;
    // Spins in a counting loop before returning, and logs nothing.
    methods.forward = R"(
def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
    i = 0
    while i >= 0:
        i += 1
    return x
)";
    return build("Endless", methods);
}

// Models written to get past the model check.

torch::jit::Module misbehaving(const std::string& method, const std::string& condition, Misdeed misdeed)
{
    // Statements that leave a trace in the module, so the runtime cannot drop them as unused.
    const char* statements = "";
    // Each case is indented eight spaces so it sits inside the if block inserted below.
    switch (misdeed)
    {
    case Misdeed::divideInt64MinByMinusOne:
        // Floor-divides the most negative int64 by -1, a quotient int64 cannot hold.
        statements = "        self.trap = int((self.int64_min // -1)[0])\n";
        break;
    case Misdeed::loopForever:
        statements = "        i = 0\n        while i >= 0:\n            i += 1\n        self.trap = i\n";
        break;
    case Misdeed::allocate30GiB:
        // Asks for float_count_30_gib elements of zeros and reads one back into trap.
        statements = "        self.trap = int(torch.zeros([self.float_count_30_gib])[0])\n";
        break;
    case Misdeed::raiseAnError:
        statements = "        assert False, \"fixture failure\"\n";
        break;
    }
    Methods methods;
    // Any name other than the three listed selects reset.
    std::string* source = method == "forward_bt"                            ? &methods.forward
                          : method == "set_daw_sample_rate_and_buffer_size" ? &methods.configure
                          : method == "calc_min_delay_samples"              ? &methods.latency
                                                                            : &methods.reset;
    // Before the method's last line: after its own bookkeeping, before it returns.
    const auto lastLine = source->rfind('\n', source->size() - 2) + 1;
    // size() - 2 skips the source's trailing newline, so rfind finds the start of the last line.
    // For the default forward the if block lands just before the return; for reset, before the
    // delay assignment.
    source->insert(lastLine, "    if " + condition + ":\n" + statements);
    return build("Misbehaving", methods, 1.0, 0,
                 [](torch::jit::Module& module)
                 {
                     // Attributes, not constants: the runtime would otherwise work them out ahead.
                     module.register_attribute(
                         "int64_min", c10::TensorType::get(),
                         torch::full({1}, std::numeric_limits<std::int64_t>::min(), torch::kInt64));
                     // 30 × 1024³ / 4 = 8053063680 elements; starting from int64_t{30} keeps the
                     // product from overflowing int.
                     module.register_attribute("float_count_30_gib", c10::IntType::get(),
                                               std::int64_t{30} * 1024 * 1024 * 1024 / 4);
                     // trap takes each result, so the statement has a visible effect.
                     module.register_attribute("trap", c10::IntType::get(), std::int64_t{0});
                 });
}

torch::jit::Module keepingInputResizedOnReset()
{
    Methods methods;
    // keep holds the tensor forward received, with no clone, and the reset below resizes that same
    // tensor in place.
    methods.forward = R"(
def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
    self.calls.append("forward")
    self.forward_count += 1
    self.keep = x
    return x * self.gain
)";
    methods.reset = R"(
def reset(self):
    self.calls.append("reset")
    self.keep.resize_([2, 1000000])
)";
    return build("KeepingInput", methods, 1.0, 0,
                 [](torch::jit::Module& module) {
                     module.register_attribute("keep", c10::TensorType::get(), torch::zeros({2, 0}));
                 });
}

torch::jit::Module hangingFromCall(std::int64_t call)
{
    Methods methods;
    // From the hang_at-th call on, the method sets entered to 1 and waits while gate[0] is 0. With
    // call 2 the first call returns, and the second and later block until gate changes. entered is
    // set in place with fill_, and gate is read on every pass.
    methods.forward = R"(
def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
    self.forward_count += 1
    if self.forward_count >= self.hang_at:
        self.entered.fill_(1.0)
        while bool(self.gate[0] == 0.0):
            pass
    return x * self.gain
)";
    return build("Hanging", methods, 1.0, 0,
                 [call](torch::jit::Module& module)
                 {
                     module.register_attribute("hang_at", c10::IntType::get(), call);
                     module.register_attribute("entered", c10::TensorType::get(), torch::zeros({1}));
                     module.register_attribute("gate", c10::TensorType::get(), torch::zeros({1}));
                 });
}

void saveWithRecord(const torch::jit::Module& module, const std::string& path, const std::string& record,
                    const std::string& contents)
{
    // Saves to memory first so the archive can be read back record by record.
    std::stringstream saved;
    module.save(saved);
    caffe2::serialize::PyTorchStreamReader reader(&saved);
    caffe2::serialize::PyTorchStreamWriter writer(path);
    // Keeps the same format version as the plain save.
    writer.setMinVersion(reader.version());
    for (const auto& name : reader.getAllRecords())
    {
        // The writer adds the version record itself when it closes the archive.
        if (name == "version")
            continue;
        // The named record gets the given contents; if no record has that name, the file matches a
        // plain save.
        if (name == record)
        {
            writer.writeRecord(name, contents.data(), contents.size());
            continue;
        }
        const auto [data, size] = reader.getRecord(name);
        writer.writeRecord(name, data.get(), size);
    }
    // Finishes the archive, including the version record skipped above.
    writer.writeEndOfFile();
}

namespace
{
// What the tests read back; a model that plays for hours must not keep it, or it grows with every call.
bool recordsCalls(const std::string& line)
{
    // Plain substring tests; a line containing any of these patterns counts as logging.
    for (const auto* record :
         {"self.calls.append(", "self.forward_count +=", "self.last_x =", "self.last_c ="})
        if (line.find(record) != std::string::npos)
            return true;
    return false;
}

// Works on a copy and returns it filtered, adding back the newline that getline drops from each
// kept line.
Methods withoutHistory(Methods methods)
{
    for (auto* source : {&methods.forward, &methods.configure, &methods.latency, &methods.reset})
    {
        std::istringstream lines(*source);
        std::string kept, line;
        while (std::getline(lines, line))
            if (!recordsCalls(line))
                kept += line + "\n";
        *source = kept;
    }
    return methods;
}

torch::jit::Module exampleDelay()
{
    // Default forward and reset with a 4800-sample delay line at gain 1.
    return build("ExampleDelay", withoutHistory(Methods{}), 1.0, 4800);
}
} // namespace

torch::jit::Module exampleGain()
{
    Methods methods;
    // c[0:1] keeps a 2-D row that broadcasts over both of x's rows per sample; c[0] = 0.5 gives
    // unity gain.
    methods.forward = forwardReturning("x * (2.0 * c[0:1])", "Tensor");
    return build("ExampleGain", withoutHistory(methods));
}

torch::jit::Module exampleSoftClip()
{
    Methods methods;
    // The drive runs from 1 at c[0] = 0 up to 10 at c[0] = 1, and the output level is 2 × c[1].
    methods.forward = forwardReturning("torch.tanh(x * (1.0 + 9.0 * c[0:1])) * (2.0 * c[1:2])", "Tensor");
    return build("ExampleSoftClip", withoutHistory(methods));
}

void writeExampleModels(const std::string& folder)
{
    const std::filesystem::path path(folder);
    // Creates the folder and any missing parents, and does nothing if they already exist.
    std::filesystem::create_directories(path);
    exampleGain().save((path / "gain.pt").string());
    exampleSoftClip().save((path / "soft_clip.pt").string());
    exampleDelay().save((path / "delay.pt").string());
}
} // namespace model_fixtures
