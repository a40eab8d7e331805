// The XML document of the Windows build, on the system's COM XML DOM.
//
// Internal to the platform layer: the core reaches it only through
// Platform::CreateXmlDocument.
#pragma once

#include <memory>
#include <string>

#include "settings/xml_document.h"

namespace qmx::platform {

// A new document from the in-process DOM component; null when it cannot
// be created (component missing, COM not initialised on this thread).
// Never initialises COM itself: the host's thread has done so.
std::unique_ptr<settings::XmlDocument> CreateMsxmlDocument();

// The calling thread's ANSI code page, in which the plug-in's narrow names
// and text cross to the DOM's wide strings. Not the profile's path: that
// converts as the host's narrow file calls do (FileApiCodePage).
unsigned ThreadAnsiCodePage();

// Narrow and wide strings in `codePage`; false, with the output empty, when
// the text does not convert or memory runs out.
bool ToWide(const std::string& text, unsigned codePage, std::wstring& wide);
bool ToNarrow(const wchar_t* text, size_t length, unsigned codePage, std::string& narrow);

}  // namespace qmx::platform
