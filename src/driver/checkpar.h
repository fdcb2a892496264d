// The consistency checks between parsing and graph building.
#pragma once

class Globals;

// Rejects option combinations that cannot be processed, repairs those that can, and derives
// the settings that the parser leaves open.
void checkpar(Globals& settings);
