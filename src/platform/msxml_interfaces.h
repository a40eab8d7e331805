// Our own declarations of the two COM interfaces of the system's XML DOM
// that the Windows build calls: the node and the document, with their
// identifiers. Only the order of the virtual table matters to the binary
// interface; every slot is declared so the positions come out right, and
// tests/windows checks them against the toolchain's C declarations.
//
// Internal to the platform layer. Declares nothing but the interfaces: no
// code, and no use of the interfaces outside xml_msxml.cpp.
#pragma once

#include <oaidl.h>
#include <objbase.h>

namespace qmx::platform::msxml {

// {2933BF90-7B36-11D2-B20E-00C04F983E60}
inline constexpr GUID kClsidDomDocument = {
    0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
// {2933BF81-7B36-11D2-B20E-00C04F983E60}
inline constexpr GUID kIidDomDocument = {
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// Node types.
inline constexpr long kNodeElement = 1;
inline constexpr long kNodeText = 3;

// IXMLDOMNode: IDispatch's seven slots, then these 36 (slots 7 to 42).
// Interface pointers we never follow are declared as IUnknown.
struct DomNode : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_nodeValue(VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_nodeValue(VARIANT value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_nodeType(long* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_parentNode(DomNode** parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_childNodes(IUnknown** children) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_firstChild(DomNode** child) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_lastChild(DomNode** child) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_previousSibling(DomNode** sibling) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_nextSibling(DomNode** sibling) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_attributes(IUnknown** attributes) = 0;
  virtual HRESULT STDMETHODCALLTYPE insertBefore(DomNode* child, VARIANT reference,
                                                 DomNode** inserted) = 0;
  virtual HRESULT STDMETHODCALLTYPE replaceChild(DomNode* child, DomNode* old,
                                                 DomNode** replaced) = 0;
  virtual HRESULT STDMETHODCALLTYPE removeChild(DomNode* child, DomNode** removed) = 0;
  virtual HRESULT STDMETHODCALLTYPE appendChild(DomNode* child, DomNode** appended) = 0;
  virtual HRESULT STDMETHODCALLTYPE hasChildNodes(VARIANT_BOOL* has) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ownerDocument(IUnknown** document) = 0;
  virtual HRESULT STDMETHODCALLTYPE cloneNode(VARIANT_BOOL deep, DomNode** clone) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_nodeTypeString(BSTR* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_text(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_text(BSTR text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_specified(VARIANT_BOOL* specified) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_definition(DomNode** definition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_nodeTypedValue(VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_nodeTypedValue(VARIANT value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_dataType(VARIANT* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_dataType(BSTR type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_xml(BSTR* xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE transformNode(DomNode* stylesheet, BSTR* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE selectNodes(BSTR query, IUnknown** nodes) = 0;
  virtual HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, DomNode** node) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_parsed(VARIANT_BOOL* parsed) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_namespaceURI(BSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_prefix(BSTR* prefix) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_baseName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE transformNodeToObject(DomNode* stylesheet, VARIANT output) = 0;

 protected:
  ~DomNode() = default;
};

// IXMLDOMDocument: the node's 43 slots, then these 33 (slots 43 to 75).
// Elements are handed out as their node interface, the base of the
// element interface, so no element-specific slot is needed.
struct DomDocument : public DomNode {
  virtual HRESULT STDMETHODCALLTYPE get_doctype(IUnknown** doctype) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_implementation(IUnknown** implementation) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_documentElement(DomNode** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE putref_documentElement(DomNode* root) = 0;
  virtual HRESULT STDMETHODCALLTYPE createElement(BSTR tagName, DomNode** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE createDocumentFragment(IUnknown** fragment) = 0;
  virtual HRESULT STDMETHODCALLTYPE createTextNode(BSTR data, IUnknown** text) = 0;
  virtual HRESULT STDMETHODCALLTYPE createComment(BSTR data, IUnknown** comment) = 0;
  virtual HRESULT STDMETHODCALLTYPE createCDATASection(BSTR data, IUnknown** cdata) = 0;
  virtual HRESULT STDMETHODCALLTYPE createProcessingInstruction(BSTR target, BSTR data,
                                                                IUnknown** pi) = 0;
  virtual HRESULT STDMETHODCALLTYPE createAttribute(BSTR name, IUnknown** attribute) = 0;
  virtual HRESULT STDMETHODCALLTYPE createEntityReference(BSTR name, IUnknown** reference) = 0;
  virtual HRESULT STDMETHODCALLTYPE getElementsByTagName(BSTR tagName, IUnknown** nodes) = 0;
  virtual HRESULT STDMETHODCALLTYPE createNode(VARIANT type, BSTR name, BSTR namespaceURI,
                                               DomNode** node) = 0;
  virtual HRESULT STDMETHODCALLTYPE nodeFromID(BSTR id, DomNode** node) = 0;
  virtual HRESULT STDMETHODCALLTYPE load(VARIANT source, VARIANT_BOOL* succeeded) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_readyState(long* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_parseError(IUnknown** error) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_url(BSTR* url) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* async) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL async) = 0;
  virtual HRESULT STDMETHODCALLTYPE abort() = 0;
  virtual HRESULT STDMETHODCALLTYPE loadXML(BSTR xml, VARIANT_BOOL* succeeded) = 0;
  virtual HRESULT STDMETHODCALLTYPE save(VARIANT destination) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_validateOnParse(VARIANT_BOOL* validate) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL validate) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_resolveExternals(VARIANT_BOOL* resolve) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL resolve) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_preserveWhiteSpace(VARIANT_BOOL* preserve) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_preserveWhiteSpace(VARIANT_BOOL preserve) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_onreadystatechange(VARIANT handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ondataavailable(VARIANT handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ontransformnode(VARIANT handler) = 0;

 protected:
  ~DomDocument() = default;
};

}  // namespace qmx::platform::msxml
