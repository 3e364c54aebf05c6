#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

namespace
{
/** JUCE leaves Xlib's default error handler in place outside its application class, and that
    handler ends the process on the harmless errors that windows raise without a window manager
    (as under Xvfb). The application ignores them; so do these tests.
*/
void ignoreXErrorsAsTheApplicationDoes()
{
    using ErrorHandler = int (*)(void*, void*);
    using SetErrorHandler = ErrorHandler (*)(ErrorHandler);
    if (auto* x11 = dlopen("libX11.so.6", RTLD_LAZY))
        if (auto set = reinterpret_cast<SetErrorHandler>(dlsym(x11, "XSetErrorHandler")))
            set([](void*, void*) { return 0; });
}
} // namespace

// JUCE's message manager must belong to the main thread, as it does in the application.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    ignoreXErrorsAsTheApplicationDoes();
    return RUN_ALL_TESTS();
}
