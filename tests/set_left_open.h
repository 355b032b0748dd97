// The report releases the device set only where its walk ends normally: where
// the walk ends with an error, it leaves the set to the end of the process,
// which for the tool comes right then. A program that runs the report over the
// sysfs layer many times releases such a set itself, so that the leak check
// still sees every other block. Its link sends the set's opening and release
// through here (-Wl,--wrap=...), which notes the set opened last and whether it
// has been released.
#pragma once

// Releases the set opened last, where nothing has released it.
void release_set_left_open();
