/*
 * Gives each channel kind one fixed spelling, as compile-time views of string literals: they need
 * no allocation or start-up initialisation, stay valid for the whole run, and, being inline, are
 * one object each across the program.
 */
#pragma once

// Channel-type texts of the stream descriptions the kit writes.

#include <string_view>

namespace moxell::ChannelType {

inline constexpr std::string_view eeg = "EEG";
inline constexpr std::string_view eog = "EOG";
inline constexpr std::string_view emg = "EMG";
inline constexpr std::string_view ecg = "ECG";
inline constexpr std::string_view accel = "ACCEL";
inline constexpr std::string_view gyro = "GYRO";
inline constexpr std::string_view battery = "BATTERY";
inline constexpr std::string_view contact = "CONTACT";
inline constexpr std::string_view sample = "SAMPLE";
inline constexpr std::string_view misc = "MISC";
inline constexpr std::string_view marker = "MARKER";
inline constexpr std::string_view trig = "TRIG";

}  // namespace moxell::ChannelType
