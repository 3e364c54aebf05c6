/*
 * Passes the folder on to the shared model fixtures, which write the example files.
 */
#include "ExampleModels.h"

#include "ModelFixtures.h"

void writeExampleModelsInto(const std::string& folder)
{
    model_fixtures::writeExampleModels(folder);
}
