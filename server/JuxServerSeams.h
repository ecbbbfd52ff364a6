// The server link's share of the program's wiring: its entries in the lane
// controller's hook tables (the step of both links in the main loop, the
// links' start states and record start values at start-up).
#pragma once

// Installs the server link's parts into Lane_Seams and Startup_Seams; the
// program calls it after Lane_WireSubsystems(): the link records' start
// values (ahead of the lane's record reset, which it keeps), the links'
// start states and the links' step in the main loop.
void Server_WireSubsystems();
