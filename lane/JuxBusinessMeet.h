// The single-lane passage check before an opening.
#pragma once

#include <cstdint>

// Holds the opening while the single-lane passage is occupied (passage
// codes 16, 18, 33): "会车，请等待" with line1 and the plate, status :=
// waitState, 1. Otherwise runs the opening sequence with the prepared
// message, status := openState, 0. The idle state is not used.
uint8_t checkVehicleMeetingWait(uint8_t passage, uint8_t idle, uint8_t waitState, uint8_t openState, char *buffer,
                                const char *line1);
