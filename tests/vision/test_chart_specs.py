"""Entanglement chart specifications and graph rows: exact JSON text, member
order, escaping, and valid Vega-Lite v5 that renders."""
import copy
import json
import math

import numpy as np
import pytest
import vl_convert

from korvex.vision.chart_specs import (
    entanglement_chart,
    entanglement_chart_and_matrix,
    entanglement_graph,
    entanglement_matrix,
)

SCHEMA = "https://vega.github.io/schema/vega-lite/v5.json"
SPEC_FUNCTIONS = [entanglement_chart, entanglement_matrix, entanglement_chart_and_matrix]
SPEC_IDS = ["chart", "matrix", "chart-and-matrix"]


def row(target, output, entanglement):
    return {"target_class": target, "output_class": output, "entanglement": entanglement}


def field(name, kind):
    return {"field": name, "type": kind}


TOOLTIP = [field("target_class", "nominal"), field("output_class", "nominal"),
           field("entanglement", "quantitative")]
TICK_ENCODING = {"x": field("target_class", "nominal"), "y": field("entanglement", "quantitative"),
                 "color": field("output_class", "nominal"), "tooltip": TOOLTIP}
MATRIX_ENCODING = {"y": field("output_class", "nominal"), "x": field("target_class", "nominal")}
CELL_COLOR = {"scale": {"domainMid": 0, "scheme": "viridis"}, "field": "entanglement",
              "type": "quantitative", "title": "Entanglement", "legend": {"direction": "vertical"}}
LABEL_LAYER = {
    "mark": "text",
    "encoding": {
        "text": {"field": "entanglement", "type": "quantitative", "format": ".1f"},
        "color": {"condition": {"test": "datum['entanglement'] > 0", "value": "black"}, "value": "white"},
    },
}


def test_tick_chart_of_one_row_golden():
    text = entanglement_chart([row("cat", "dog", 0.5)])
    assert text == (
        '{"$schema": "https://vega.github.io/schema/vega-lite/v5.json", '
        '"title": "Prototype Entanglement", '
        '"data": {"values": [{"target_class": "cat", "output_class": "dog", "entanglement": 0.5}]}, '
        '"config": {"tick": {"thickness": 2}}, '
        '"mark": "tick", '
        '"encoding": {"x": {"field": "target_class", "type": "nominal"}, '
        '"y": {"field": "entanglement", "type": "quantitative"}, '
        '"color": {"field": "output_class", "type": "nominal"}, '
        '"tooltip": [{"field": "target_class", "type": "nominal"}, '
        '{"field": "output_class", "type": "nominal"}, '
        '{"field": "entanglement", "type": "quantitative"}]}}'
    )


def test_matrix_and_combined_member_order():
    # Expected trees written in their documented order; comparing the texts
    # compares member order at every level.
    values = [row("cat", "dog", 0.5), {"output_class": "cat", "target_class": "cat", "entanglement": 1, "n": 3}]
    matrix = {
        "$schema": SCHEMA, "title": "Prototype Entanglement", "data": {"values": values},
        "encoding": MATRIX_ENCODING,
        "layer": [{"mark": "rect", "encoding": {"color": CELL_COLOR}}, LABEL_LAYER],
        "config": {"axis": {"grid": True, "tickBand": "extent"}, "text": {"fontSize": 8}},
    }
    combined = {
        "$schema": SCHEMA, "title": "Prototype Entanglement", "data": {"values": values},
        "config": {"tick": {"thickness": 2}, "axis": {"grid": True, "tickBand": "extent"},
                   "text": {"fontSize": 8}},
        "concat": [
            {"mark": "tick", "encoding": TICK_ENCODING},
            {"encoding": MATRIX_ENCODING,
             "layer": [{"mark": "rect", "encoding": {"tooltip": TOOLTIP, "color": CELL_COLOR}}, LABEL_LAYER]},
        ],
    }
    assert entanglement_matrix(values) == json.dumps(matrix)
    assert entanglement_chart_and_matrix(values) == json.dumps(combined)


@pytest.mark.parametrize("build", SPEC_FUNCTIONS, ids=SPEC_IDS)
def test_text_form_and_argument_untouched(build):
    values = [row("Käfer", "🐞 bug", math.nan), row("a\"b\\c/d\n", "x", math.inf), row("e", "f", 1e-05)]
    before = copy.deepcopy(values)

    text = build(values=values)

    assert text.isascii() and "\n" not in text
    assert '"K\\u00e4fer"' in text and '"\\ud83d\\udc1e bug"' in text
    assert '"a\\"b\\\\c/d\\n"' in text
    assert '"entanglement": null' in text and "NaN" not in text and "Infinity" not in text
    assert '"entanglement": 1e-05' in text
    assert text.count('"data"') == 1
    # deepcopy keeps the one NaN object, so equality holds only if untouched.
    assert values == before


def refuse(constant):
    raise ValueError(f"not JSON: {constant}")


@pytest.mark.parametrize("build", SPEC_FUNCTIONS + [entanglement_graph], ids=SPEC_IDS + ["graph"])
def test_non_finite_numbers_are_written_as_null(build):
    # Strict parsers, and browsers rendering the chart, refuse bare NaN and Infinity.
    values = [row("cat", "dog", math.nan), row("cat", "fox", np.float64(-np.inf)) | {"extra": [math.inf, (2.5, math.nan)]}]
    before = copy.deepcopy(values)
    parsed = json.loads(build(values), parse_constant=refuse)
    rows = parsed if build is entanglement_graph else parsed["data"]["values"]
    assert rows[:2] == [row("cat", "dog", None), row("cat", "fox", None) | {"extra": [None, [2.5, None]]}]
    assert values[:2] == before  # the caller's rows keep their numbers


@pytest.mark.parametrize("build", SPEC_FUNCTIONS + [entanglement_graph], ids=SPEC_IDS + ["graph"])
@pytest.mark.parametrize("value", [np.int64(1), np.float32(0.5)], ids=["int64", "float32"])
def test_numpy_scalar_refused(build, value):
    with pytest.raises(TypeError, match="is not JSON serializable"):
        build([row("cat", "dog", value)])


@pytest.mark.parametrize("build", SPEC_FUNCTIONS, ids=SPEC_IDS)
def test_empty_rows(build):
    assert json.loads(build([]))["data"] == {"values": []}


def test_graph_rows_and_caller_list():
    rows = [row("cat", "cat", 1.0), row("cat", "dog", 0.2)]
    first, second = rows

    text = entanglement_graph(rows)

    assert text == (
        '[{"target_class": "", "output_class": "cat", "entanglement": 1.0}, '
        '{"target_class": "cat", "output_class": "dog", "entanglement": 0.2}, '
        '{"target_class": null, "output_class": null, "entanglement": null}]'
    )
    # Changed in place: same row objects, root row appended.
    assert len(rows) == 3 and rows[0] is first and rows[1] is second
    assert first["target_class"] == "" and second == row("cat", "dog", 0.2)
    assert rows[2] == {"target_class": None, "output_class": None, "entanglement": None}

    # A second call appends a second root row; the first one, pairing None
    # with None, gets an empty target.
    entanglement_graph(vega_json=rows)
    assert len(rows) == 4
    assert rows[2]["target_class"] == "" and rows[3]["target_class"] is None


def test_graph_root_row_takes_first_rows_keys():
    rows = [{"output_class": "b", "target_class": "a"}, row("c", "d", 0.1) | {"extra": 1}]
    entanglement_graph(rows)
    assert list(rows[-1].items()) == [("output_class", None), ("target_class", None)]


def test_graph_nan_labels_are_not_equal():
    rows = [row(math.nan, math.nan, 0.0)]
    entanglement_graph(rows)
    assert math.isnan(rows[0]["target_class"])


@pytest.mark.parametrize(
    "rows, error, changed",
    [([row("a", "a", 1.0), {"target_class": "b"}], KeyError, True), ([], IndexError, False)],
    ids=["missing-output-class", "empty-list"],
)
def test_graph_errors_append_nothing(rows, error, changed):
    length = len(rows)
    with pytest.raises(error):
        entanglement_graph(rows)
    assert len(rows) == length
    if changed:
        assert rows[0]["target_class"] == ""


THREE_CLASSES = [row(t, o, 1.0 if t == o else round(0.1 * (i + j), 2))
                 for i, t in enumerate(["cat", "dog", "fox"]) for j, o in enumerate(["cat", "dog", "fox"])]


@pytest.mark.parametrize("build", SPEC_FUNCTIONS, ids=SPEC_IDS)
def test_valid_vega_lite_v5(build):
    svg = vl_convert.vegalite_to_svg(build(THREE_CLASSES), vl_version="5.21")
    assert "Prototype Entanglement" in svg
    assert all(label in svg for label in ("cat", "dog", "fox"))


def test_three_class_chart_renders_to_png():
    png = vl_convert.vegalite_to_png(entanglement_chart(THREE_CLASSES), vl_version="5.21")
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 1000
