#include "readers/reader_table.h"

#include "readers/system_reader.h"

namespace tonavirk {

std::vector<std::shared_ptr<NativeReader>> makeReaderTable() {
    // Readers not built yet stand as readers with no channels.
    return {
        std::make_shared<EmptyReader>(),  // lid
        std::make_shared<EmptyReader>(),  // HID events
        std::make_shared<EmptyReader>(),  // battery
        std::make_shared<SystemReader>(),  // system
        std::make_shared<EmptyReader>(),  // Wi-Fi
        std::make_shared<EmptyReader>(),  // Bluetooth
    };
}

}  // namespace tonavirk
