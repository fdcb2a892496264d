// The set-up of the SDIF file that the peak, f0, formant, transient and voicing writers share.
#pragma once

class Ocanal_Data;

// Adds "NumChannels", "Soundfile", "SampleRate" and "Command" to the writer's name-value table,
// hands the table to the shared file and opens it for writing under the output name. A file
// that cannot be opened is fatal ("ocanal-data:openerror"); call it inside the writer's guard.
void add_entries_and_open(Ocanal_Data& writer);
// The same, with the type declarations made (by `declare`) between the table and the opening.
template <class Declare>
void add_entries_and_open(Ocanal_Data& writer, Declare&& declare);

// Implementation details.
void add_run_entries(Ocanal_Data& writer);
void open_shared_file(Ocanal_Data& writer);

template <class Declare>
void add_entries_and_open(Ocanal_Data& writer, Declare&& declare) {
    add_run_entries(writer);
    declare();
    open_shared_file(writer);
}
