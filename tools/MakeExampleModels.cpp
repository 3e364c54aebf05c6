#include "ModelFixtures.h"

#include <iostream>

// make-example-models DIR: writes a few models a new user can load (gain, soft clip, delay).
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: make-example-models DIR\n";
        return 2;
    }
    try
    {
        model_fixtures::writeExampleModels(argv[1]);
    }
    catch (const std::exception& error)
    {
        std::cerr << "make-example-models: " << error.what() << "\n";
        return 1;
    }
    std::cout << "wrote gain.pt, soft_clip.pt and delay.pt to " << argv[1] << "\n";
    return 0;
}
