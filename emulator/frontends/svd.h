// A CMSIS-SVD description of the board's registers, generated from the
// models' register tables (core/device.h): one peripheral per model on the
// bus (its window as the address block), each register with its offset,
// size, access and reset value, a read with side effects marked as such
// (readAction), write-one-to-clear registers as such, and the bit fields
// the models name (Device::fields()). For debugger front ends that show
// peripherals.
#pragma once

#include <string>

namespace ev40 {

class Bus;

// The description as XML text.
std::string svd_text(const Bus& bus);
// Writes it to `path` ("-": standard output); false with the reason.
bool write_svd(const Bus& bus, const std::string& path, std::string& error);

}  // namespace ev40
