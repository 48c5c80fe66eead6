// The XML body of every request: the declaration, Request and DevSerial with
// the device serial as its text, as pugixml writes it by default.
#include "protocol/request_body.h"

#include <cstring>
#include <new>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "osal.h"
#include "protocol/body_documents.h"
#include "protocol/framing.h"
#include "protocol/standard_request.h"

namespace {

// Builds the request document; false (with its debug line written) when an
// element or the text node could not be appended.
bool BuildRequestDocument(pugi::xml_document& document, const char* devSerial)
{
    pugi::xml_node declaration = document.prepend_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    declaration.append_attribute("encoding").set_value("UTF-8");

    pugi::xml_node request = document.append_child("Request");
    if (!request) {
        OSAL_OutputDebugString("BuildNatReq add Request failed");
        return false;
    }
    pugi::xml_node serial = request.append_child("DevSerial");
    if (!serial) {
        OSAL_OutputDebugString("BuildNatReq add DevSerial failed");
        return false;
    }
    pugi::xml_node serialText = serial.append_child(pugi::node_pcdata);
    if (!serialText) {
        OSAL_OutputDebugString("BuildNatReq add DevSerial value failed");
        return false;
    }
    serialText.set_value(devSerial);
    return true;
}

// Writes the document as pugixml saves it by default (tab indent, UTF-8)
// into an in-memory string stream; false when memory runs out.
bool SaveDocument(const pugi::xml_document& document, std::string* text)
{
    try {
        std::stringstream stream(std::ios::in | std::ios::out);
        document.save(stream);
        *text = stream.str();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

int32_t BuildNatReq(int32_t* bodyLength, const char* devSerial, char* output)
{
    if (devSerial == nullptr || output == nullptr) {
        OSAL_OutputDebugString("BuildNatReq param error");
        return 0;
    }
    // Every request of a detection carries the empty serial: its body is
    // known, and a copy of it is what the document would write.
    if (devSerial[0] == '\0') {
        std::memcpy(output, StandardRequestBody(), NAT_STANDARD_BODY_LENGTH);
        output[NAT_STANDARD_BODY_LENGTH] = '\0';
        *bodyLength = static_cast<int32_t>(NAT_STANDARD_BODY_LENGTH);
        return 1;
    }
    return BuildNatReqDocument(bodyLength, devSerial, output);
}

int32_t BuildNatReqDocument(int32_t* bodyLength, const char* devSerial, char* output)
{
    if (devSerial == nullptr || output == nullptr) {
        OSAL_OutputDebugString("BuildNatReq param error");
        return 0;
    }
    pugi::xml_document document;
    if (!BuildRequestDocument(document, devSerial)) {
        return 0;
    }
    std::string bodyText;
    if (!SaveDocument(document, &bodyText)) {
        OSAL_OutputDebugString("BuildNatReq save failed");
        return 0;
    }
    // The body, its NUL and later the trailer share the 1024-byte request
    // buffer with the header: a longer body would overrun it.
    if (bodyText.size() > NAT_MSG_MAX_BODY) {
        OSAL_OutputDebugString("BuildNatReq body too long");
        return 0;
    }
    std::memcpy(output, bodyText.c_str(), bodyText.size() + 1);
    *bodyLength = static_cast<int32_t>(bodyText.size());
    return 1;
}
