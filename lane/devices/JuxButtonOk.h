// The operator's OK push-button on one of the camera's four IO inputs.
#pragma once

#include <cstdint>

// By ExistFlag_ButtonOK (input 1-4): 1 pressed (held for two 100 ms samples),
// 2 released (free for two samples), 0 nothing new; 0 for any other value.
// Shares the input's edge state with the loop-edge detector of the same
// input (GroundSense_GateStatusOne .. Four): on inputs one and two a call of
// either changes what the other sees.
uint8_t OkButton_Detect();

// The main-loop step's button work: OkButton_Detect, with a log line for a
// press and for a release. What a press does on the lane (ask for the online
// server link and post request 0x36 on it, or try the network-exception
// opening without one) belongs to the lane record and is not done here.
// Returns what OkButton_Detect returned.
uint8_t OkButton_Poll();
