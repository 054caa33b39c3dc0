#pragma once
// XML form of the object database.
//
// The writer turns an object tree into XML indented with TABs, one element a line ending in
// "\n", after the declaration line unless it is suppressed. Child keys become element names
// (a "___" repeat suffix is dropped for elements written with attributes, names that begin with
// a digit become "Number<key>"); an element with children, or keyed "entry___..." or
// "Prod...", carries its value as the attribute name="..." and its id as id="..."; a leaf
// carries its value as character data. Values are escaped.
//
// The reader accepts the subset of XML that the writer and the system's peers produce, with
// fixed limits: tag names up to 62 characters, 20 attributes a tag besides "name" and "id",
// attribute names up to 31 and values up to 1023 characters, character data up to 262143
// bytes (cut beyond), nesting up to 1024 elements, and up to 18 text elements nested inside
// text. Every refusal appends an "Error: ..." line to the caller's error text.
//
// Each call works on its own state, so any number of threads may read or write different trees.
#include "common/runtime/qrv_obj.h"

#include <cstdio>

constexpr size_t QRV_OBJ_XML_ERR_SIZE = 1024;  // the reader's error text

// Writes the tree below top. Exactly one mode applies:
//  - file: file given and pos null: every piece is written to the file;
//  - buffer: pos given: pieces are written at *pos, which advances, while *size counts down the
//    room left; the text stays NUL-terminated. A piece that does not fit with its NUL fails the
//    write (-1) and nothing of it is written;
//  - count: neither given: every piece's length is added to *size.
// no_header set suppresses the XML declaration line. 0, or -1 on failure.
int qrv_obj_xml_do_print_xml(qrv_obj* top, FILE* file, char** pos, size_t* size, int no_header);

// Writes the tree into inline_buf when the text and its NUL fit there, else into a block
// accounted to stats (free it with qrv_free(stats, *out, *out_len + 1) when *out is not
// inline_buf); the text is the one the count and buffer modes give, made in a single pass (the
// inline buffer may hold a start of it when the block is used). *out_len is the text's length without the NUL. 0, or -1 on failure (*out null).
int qrv_obj_xml_to_xml_buf(qrv_alloc_stats* stats, qrv_obj* top, int no_header, char* inline_buf,
                           size_t inline_size, char** out, size_t* out_len);

// Reads a NUL-terminated XML text into a new database, or null. err (QRV_OBJ_XML_ERR_SIZE
// bytes) is emptied and receives the reasons for a refusal. nbuckets is handed to
// qrv_objdb_construct.
qrv_objdb* qrv_obj_xml_from_buf(qrv_alloc_stats* stats, const char* text, uint32_t nbuckets,
                                char* err);

// Reads a whole XML file into a new database (nbuckets as for qrv_obj_xml_from_buf), or null.
// The reader's error text, when not empty, is logged at Error; the text's buffer and the file's
// are charged to stats.
qrv_objdb* qrv_obj_xml_from_file(qrv_alloc_stats* stats, const char* path, uint32_t nbuckets = 0);

// The yes/no flag of the first child element of that name: 1 for the text "yes", 0 for "no"
// (letter case matters), the default for a missing child, an empty text or any other text.
int qrv_obj_get_yes_no(qrv_obj* obj, const char* name, int default_value);
