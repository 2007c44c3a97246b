// korvex.vision.chart_specs: Vega-Lite v5 specifications of a run's
// entanglement rows (tick chart, matrix, both side by side) and the rows
// prepared for the graph view, all as JSON text.
//
// The trees are Python dicts built member by member, so insertion order is
// the order in the text, and the text itself is written by the json module
// with its defaults (", " and ": " separators, ASCII-only escapes, its
// TypeError for a value it cannot write), numbers that are not finite as null.
#include "kit/kit.h"
#include "korvex/vision/json_text.h"

#include <initializer_list>
#include <utility>

namespace {

// The three chart specifications put this schema and TITLE first, before their data.
const char* const SCHEMA = "https://vega.github.io/schema/vega-lite/v5.json";
const char* const TITLE = "Prototype Entanglement";

const char* const CHART_DOC = "Tick chart of entanglement over target class, coloured by output class.";
const char* const MATRIX_DOC = "Heat map of target class against output class, each cell labelled.";
const char* const BOTH_DOC = "The tick chart and the matrix side by side over the same rows.";
const char* const GRAPH_DOC =
    "Rows for the graph view as JSON text.\n"
    "\n"
    "Changes `vega_json` in place: a row pairing a class with itself gets an\n"
    "empty target_class, and a root row (the first row's keys, all None) is\n"
    "appended.\n";

using Members = std::initializer_list<std::pair<const char*, nb::object>>;

// Members go into a Python dict in list order, so the JSON text lists them in that order. A
// repeated key would keep its first place but take the later value.
nb::dict object(Members members) {
    nb::dict d;
    for (const auto& [key, value] : members) d[key] = value;
    return d;
}

nb::object text(const char* value) { return nb::str(value); }

nb::dict field(const char* name, const char* type) {
    return object({{"field", text(name)}, {"type", text(type)}});
}

// A fresh list is built on each call, so no two places in a tree share one list object.
nb::list tooltip() {
    nb::list list;
    list.append(field("target_class", "nominal"));
    list.append(field("output_class", "nominal"));
    list.append(field("entanglement", "quantitative"));
    return list;
}

nb::list pair(nb::object first, nb::object second) {
    nb::list list;
    list.append(first);
    list.append(second);
    return list;
}

// The caller's values object is borrowed and placed in the tree as is; json writes it when dumps
// runs.
nb::dict data(nb::handle values) { return object({{"values", nb::borrow(values)}}); }

nb::dict tick_config() { return object({{"thickness", nb::int_(2)}}); }
nb::dict axis_config() { return object({{"grid", nb::bool_(true)}, {"tickBand", text("extent")}}); }
nb::dict text_config() { return object({{"fontSize", nb::int_(8)}}); }

nb::dict tick_encoding() {
    return object({{"x", field("target_class", "nominal")},
                   {"y", field("entanglement", "quantitative")},
                   {"color", field("output_class", "nominal")},
                   {"tooltip", tooltip()}});
}

nb::dict matrix_encoding() {
    return object({{"y", field("output_class", "nominal")}, {"x", field("target_class", "nominal")}});
}

// domainMid 0 centres the viridis scale on zero entanglement, so positive and negative values fall
// on either side of its middle.
nb::dict cell_color() {
    return object({{"scale", object({{"domainMid", nb::int_(0)}, {"scheme", text("viridis")}})},
                   {"field", text("entanglement")},
                   {"type", text("quantitative")},
                   {"title", text("Entanglement")},
                   {"legend", object({{"direction", text("vertical")}})}});
}

// The matrix's cells; the combined view's cells also carry the tooltip.
nb::dict cell_layer(bool with_tooltip) {
    // The tooltip is inserted before color so that it comes first in the text when present.
    nb::dict encoding;
    if (with_tooltip) encoding["tooltip"] = tooltip();
    encoding["color"] = cell_color();
    return object({{"mark", text("rect")}, {"encoding", encoding}});
}

nb::dict label_layer() {
    // ".1f" writes one decimal, for example 2.345 as "2.3".
    nb::dict label = object({{"field", text("entanglement")}, {"type", text("quantitative")}, {"format", text(".1f")}});
    // Cells whose entanglement is above zero get black labels; all others, zero and negative
    // included, fall through to white.
    nb::dict condition = object({{"test", text("datum['entanglement'] > 0")}, {"value", text("black")}});
    nb::dict color = object({{"condition", condition}, {"value", text("white")}});
    return object({{"mark", text("text")}, {"encoding", object({{"text", label}, {"color", color}})}});
}

// The json module is the global that NB_MODULE imports; json_text::dumps writes the tree with it.
nb::object dumps(const kit::Call& c, nb::handle tree) { return json_text::dumps(c.global("json"), tree); }

nb::object entanglement_chart(kit::Call& c) {
    return dumps(c, object({{"$schema", text(SCHEMA)},
                            {"title", text(TITLE)},
                            {"data", data(c[0])},
                            {"config", object({{"tick", tick_config()}})},
                            {"mark", text("tick")},
                            {"encoding", tick_encoding()}}));
}

// The encoding sits above the layers, so the rect cells and their text labels share one x/y
// placement.
nb::object entanglement_matrix(kit::Call& c) {
    return dumps(c, object({{"$schema", text(SCHEMA)},
                            {"title", text(TITLE)},
                            {"data", data(c[0])},
                            {"encoding", matrix_encoding()},
                            {"layer", pair(cell_layer(false), label_layer())},
                            {"config", object({{"axis", axis_config()}, {"text", text_config()}})}}));
}

// Both views draw from the single top-level data and config; neither view carries its own.
nb::object entanglement_chart_and_matrix(kit::Call& c) {
    nb::dict tick_view = object({{"mark", text("tick")}, {"encoding", tick_encoding()}});
    nb::dict matrix_view =
        object({{"encoding", matrix_encoding()}, {"layer", pair(cell_layer(true), label_layer())}});
    // The tick, axis and text settings are merged into one config because the two views share it.
    return dumps(c, object({{"$schema", text(SCHEMA)},
                            {"title", text(TITLE)},
                            {"data", data(c[0])},
                            {"config", object({{"tick", tick_config()},
                                               {"axis", axis_config()},
                                               {"text", text_config()}})},
                            {"concat", pair(tick_view, matrix_view)}}));
}

// Rows are changed in the caller's own list: blanked target_class values and the appended root
// stay visible after the call.
nb::object entanglement_graph(kit::Call& c) {
    nb::handle rows = c[0];
    nb::str target("target_class"), output("output_class");
    // For example, a row with target "cat" and output "cat" leaves with target_class "".
    for (nb::handle row : rows)
        // No identity shortcut: a NaN label never equals itself.
        if (kit::equals(row[target], row[output])) row[target] = nb::str("");

    // The root is built after the loop, so its None target_class is never compared with its None
    // output_class and blanked. An empty rows list fails at rows[0].
    nb::dict root;
    for (nb::handle key : rows[nb::int_(0)]) root[key] = nb::none();
    rows.attr("append")(root);
    // The whole list, root included, is written as a JSON array.
    return dumps(c, rows);
}

}  // namespace

NB_MODULE(chart_specs, m) {
    kit::install(m);
    kit::import_module(m, "json", "json");

    // Each function takes its rows as one positional argument, named as in the Spec.
    kit::def(m, kit::Spec("entanglement_chart", {"values"}), entanglement_chart, CHART_DOC);
    kit::def(m, kit::Spec("entanglement_matrix", {"values"}), entanglement_matrix, MATRIX_DOC);
    kit::def(m, kit::Spec("entanglement_chart_and_matrix", {"values"}), entanglement_chart_and_matrix, BOTH_DOC);
    kit::def(m, kit::Spec("entanglement_graph", {"vega_json"}), entanglement_graph, GRAPH_DOC);
}
