// The plug-in's entry: registers the parser, decoder, encoder and typefinder.
#include "gst/qkd_gst.h"

namespace {

gboolean plugin_init(GstPlugin *plugin) {
  // The parser ranks above the decoder so that automatic pipelines frame the file first.
  return gst_element_register(plugin, "qkdparse", GST_RANK_PRIMARY + 1, qkd_parse_get_type()) &&
         gst_element_register(plugin, "qkddec", GST_RANK_PRIMARY, qkd_dec_get_type()) &&
         gst_element_register(plugin, "qkdenc", GST_RANK_SECONDARY, qkd_enc_get_type()) &&
         qkd_typefind_register(plugin);
}

}  // namespace

#define PACKAGE "qkd"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qkd,
                  "QKD speech codec: 2978 bit/s, 8000 Hz mono, 9-byte frames of 22.5 ms", plugin_init, QKD_VERSION,
                  "unknown", "qkd", "the qkd source tree")
