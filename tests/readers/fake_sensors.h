// SPDX-License-Identifier: GPL-3.0-or-later
// Light and chip-temperature sources whose sensors the test sets while a reader runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "readers/chip_temperature_source.h"
#include "readers/light_source.h"

namespace tonavirk::testing {

// State shared by the test and a fake source: values and read counts go through the mutex because
// a reader's poller calls read() from its own thread while the test calls set().
struct FakeSensors {
    struct Sensor {
        std::string name;
        std::optional<double> value;  // nothing: the sensor does not read
        // Counts calls to read() for this sensor, so a test can prove a sensor was never asked.
        int reads = 0;
    };

    std::mutex mutex;
    std::vector<Sensor> sensors;  // fixed once a reader is made

    // at() throws std::out_of_range for an index past the list, so a reader asking beyond count()
    // fails loudly.
    std::optional<double> read(std::size_t i) {
        std::lock_guard lock(mutex);
        Sensor& s = sensors.at(i);
        ++s.reads;
        return s.value;
    }
    void set(std::size_t i, std::optional<double> value) {
        std::lock_guard lock(mutex);
        sensors.at(i).value = value;
    }
    int reads(std::size_t i) {
        std::lock_guard lock(mutex);
        return sensors.at(i).reads;
    }
};

class FakeLightSource final : public LightSource {
public:
    explicit FakeLightSource(std::shared_ptr<FakeSensors> state) : state_(std::move(state)) {}
    // count() and name() read the list without the lock, so only values may change while a reader
    // runs.
    std::size_t count() const override { return state_->sensors.size(); }
    std::string name(std::size_t i) const override { return state_->sensors.at(i).name; }
    // Both fakes forward their reading call to FakeSensors::read, so every light or temperature
    // read is counted.
    std::optional<double> lux(std::size_t i) override { return state_->read(i); }

private:
    std::shared_ptr<FakeSensors> state_;
};

class FakeChipTemperatureSource final : public ChipTemperatureSource {
public:
    explicit FakeChipTemperatureSource(std::shared_ptr<FakeSensors> state) : state_(std::move(state)) {}
    std::size_t count() const override { return state_->sensors.size(); }
    std::string name(std::size_t i) const override { return state_->sensors.at(i).name; }
    std::optional<double> celsius(std::size_t i) override { return state_->read(i); }

private:
    std::shared_ptr<FakeSensors> state_;
};

}  // namespace tonavirk::testing
