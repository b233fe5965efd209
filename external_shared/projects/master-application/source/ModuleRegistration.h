#pragma once
// Registers, by class name, every module, channel and configuration class
// the program can build from its meta data. Called once by the entry; the
// calls keep the module libraries' registration units in the program.
void registerModuleClasses();
