#pragma once

#include <string>

/** Writes the example models ("gain.pt", "soft_clip.pt", "delay.pt") into the folder.
    Kept apart from the GUI sources: the model runtime's headers must not meet X11's.
*/
void writeExampleModelsInto(const std::string& folder);
