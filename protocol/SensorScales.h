#pragma once

// Scale factors of the motion sensors that the headsets carry. The hardware-revision table
// (DeviceHardware) and the unit conversions use exactly these values.

namespace moxell {

// Accelerometer counts per standard gravity of the ADXL343 (pikoV2, terzo, grando).
inline constexpr float adxl343CountsPerG = 256.0f;
// Accelerometer counts per standard gravity of the ICM-42670 (vario, zentaV3).
inline constexpr float icm42670CountsPerG = 16384.0f;
// Gyroscope full scale in degrees per second; 32768 counts are full scale.
inline constexpr float gyroFullScaleDps = 250.0f;
// Standard gravity in metres per second squared.
inline constexpr float standardGravity = 9.80665f;

}  // namespace moxell
