// The processing graph of a run: one chain of modules per audio channel, from the input
// channel to the output, with thread junctions where the thread limit allows them.
#pragma once

class Globals;

// Builds the chain of every channel into the settings' list of chains. The channel count is
// read again on every pass, since the first input channel raises it to the file's channels.
// A failure leaves the chains built so far, and the one under construction, in the settings.
// Without fileOutput the chains end before their output when it is a file (a memory output is
// still built): nothing is opened or written.
void build_chains(Globals& settings, bool fileOutput = true);
