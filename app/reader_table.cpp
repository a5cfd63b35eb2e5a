#include "app/reader_table.h"

#include "platform/linux_system_sources.h"
#include "readers/system_reader.h"

namespace tonavirk {

std::vector<std::shared_ptr<NativeReader>> makeReaderTable() {
    // Readers not built yet stand as readers with no channels.
    return {
        EmptyReader::create(),                                              // lid
        EmptyReader::create(),                                              // HID events
        EmptyReader::create(),                                              // battery
        SystemReader::create(std::make_unique<LinuxSystemSources>()),      // system
        EmptyReader::create(),                                              // Wi-Fi
        EmptyReader::create(),                                              // Bluetooth
    };
}

std::shared_ptr<MotionClient> makeMotionClient() { return MissingMotionClient::create(); }

}  // namespace tonavirk
