// The XML document of the Linux build, on pugixml.
//
// Internal to the platform layer: the core reaches it only through
// Platform::CreateXmlDocument.
#pragma once

#include <memory>

#include "settings/xml_document.h"

namespace qmx::platform {

std::unique_ptr<settings::XmlDocument> CreatePugiXmlDocument();

}  // namespace qmx::platform
