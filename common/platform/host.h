// Host name and IPv4 addresses of this machine (certificate alternative names, status),
// and the process heap.
#pragma once
#include <string>
#include <vector>

std::string LocalHostName();
// Dotted IPv4 addresses of the interfaces that are up, loopback excluded.
std::vector<std::string> LocalIPv4Addresses();
// Gives the heap's free pages back to the system: after the start-up build of a large
// plant, the archive's and the builders' temporaries would otherwise stay resident.
void ReleaseFreeHeap();
