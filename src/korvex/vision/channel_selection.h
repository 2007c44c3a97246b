// The channels a generator takes from its start batch: `channel_slice` and
// `alpha_slice` resolved along vision_config.channel_ix, and the refusals of
// slices that could not run, said in the framework's own layout.
//
// An index is resolved from the batch's shape and the index object alone,
// as NumPy would resolve it, so the checks cost the same whatever the batch
// holds. Part of the prototype generators' shared rules (prototype_loop.h).
#pragma once

#include "kit/kit.h"

#include <algorithm>
#include <string>
#include <vector>

namespace prototype_loop {

inline std::string repr_of(nb::handle value) { return nb::cast<std::string>(nb::repr(value)); }

// The batch's shape as plain numbers, whatever holds it (a framework tensor,
// an array, nested lists).
inline std::vector<long> shape_of(nb::handle np, nb::handle value) {
    std::vector<long> shape;
    for (nb::handle extent : nb::tuple(np.attr("shape")(value))) shape.push_back(kit::as_long(extent));
    return shape;
}

inline std::string shape_text(const std::vector<long>& shape) {
    std::string text = "(";
    for (size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

// The layout a generator's framework takes its batches in, for the examples
// and the channel axis its refusals name.
struct Layout {
    const char* framework;  // "PyTorch", "TensorFlow"
    bool channels_last;

    long channel_axis(size_t axes) const { return channels_last ? (long)axes - 1 : 1; }

    const char* axes() const { return channels_last ? "B, H, W, C" : "B, C, H, W"; }

    // An index of the channel axis, numpy.s_[:, :3] or numpy.s_[..., :3].
    std::string example(const std::string& channels) const {
        return std::string(channels_last ? "numpy.s_[..., " : "numpy.s_[:, ") + channels + "]";
    }

    // The same selection written on the batch itself: input[:, :3].
    std::string on_input(const std::string& channels) const {
        return std::string(channels_last ? "input[..., " : "input[:, ") + channels + "]";
    }
};

// What a refusal says of where the slices should select: an index of the
// framework's channel axis, and that axis itself when channel_ix names
// another one.
inline std::string channel_axis_advice(const Layout& layout, size_t axes, long channel_ix,
                                       const std::string& channels) {
    long axis = layout.channel_axis(axes);
    if (channel_ix == axis) return "it must index the channel axis, for example " + layout.example(channels);
    return std::string(layout.framework) + "'s channel axis is " + std::to_string(axis) + " (" + layout.axes() +
           ") and channel_ix is " +
           std::to_string(channel_ix) + ": set vision_config.channel_ix to " + std::to_string(axis) +
           " and select along it, for example " + layout.example(channels);
}

// ---------------------------------------------------------------------------
// Resolving an index from the shape alone

// What one entry of an index does to the axes it meets.
enum class Entry { ellipsis, new_axis, integer, slice, integers, mask };

struct IndexEntry {
    Entry kind;
    nb::object value;  // the slice, or the entry as a NumPy array (integers, mask)
    size_t axes = 1;   // how many axes of the batch it consumes
};

// Raised where NumPy's indexing would raise IndexError: the index cannot
// apply to the batch at all.
struct Unindexable {
    std::string reason;
};

inline IndexEntry entry_of(nb::handle np, nb::handle value) {
    if (value.ptr() == Py_Ellipsis) return {Entry::ellipsis, nb::none(), 0};
    if (value.is_none()) return {Entry::new_axis, nb::none(), 0};
    if (PySlice_Check(value.ptr())) return {Entry::slice, nb::borrow(value), 1};
    // A Python bool is no integer to NumPy but a boolean scalar, which adds an axis.
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return {Entry::integer, nb::borrow(value), 1};
    nb::object array;
    try {
        array = np.attr("asarray")(value);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        throw Unindexable{nb::cast<std::string>(nb::str(error.value()))};
    }
    long ndim = nb::cast<long>(array.attr("ndim"));
    std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    if (kind == "b") return {Entry::mask, array, (size_t)ndim};
    // NumPy takes an empty sequence (float64 to asarray) as an empty list of positions.
    bool empty = nb::cast<long>(array.attr("size")) == 0;
    if (kind == "i" || kind == "u" || empty) {
        if (ndim == 0) return {Entry::integer, array, 1};
        return {Entry::integers, array.attr("astype")(np.attr("int64")), 1};
    }
    // Any other object with __index__ stands for an integer (arrays have one too, hence asked last).
    if (kind == "O" && ndim == 0 && PyIndex_Check(value.ptr())) return {Entry::integer, nb::borrow(value), 1};
    throw Unindexable{"only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or "
                      "boolean arrays are valid indices"};
}

// The entries of `index`, one per axis of a batch with `axes` axes, the
// ellipsis (written or implied at the end) spread over the axes it stands for.
inline std::vector<IndexEntry> entries_per_axis(nb::handle np, nb::handle index, size_t axes) {
    nb::object entries = PyTuple_Check(index.ptr()) ? nb::borrow(index) : nb::object(nb::make_tuple(index));
    std::vector<IndexEntry> given;
    size_t consumed = 0, ellipses = 0;
    for (nb::handle value : entries) {
        given.push_back(entry_of(np, value));
        consumed += given.back().axes;
        ellipses += given.back().kind == Entry::ellipsis;
    }
    if (ellipses > 1) throw Unindexable{"an index can only have a single ellipsis ('...')"};
    if (consumed > axes)
        throw Unindexable{"too many indices for array: array is " + std::to_string(axes) + "-dimensional, but " +
                          std::to_string(consumed) + " were indexed"};
    IndexEntry whole{Entry::slice, nb::slice(nb::none(), nb::none(), nb::none()), 1};
    if (ellipses == 0) given.push_back({Entry::ellipsis, nb::none(), 0});
    std::vector<IndexEntry> spread;
    for (IndexEntry& entry : given) {
        if (entry.kind != Entry::ellipsis) spread.push_back(std::move(entry));
        else spread.insert(spread.end(), axes - consumed, whole);
    }
    return spread;
}

// What a slice takes of an axis of `extent` entries: `length` positions
// from `start`, `step` apart.
struct SliceSpan {
    Py_ssize_t start, step, length;
};

inline SliceSpan span_of(nb::handle slice, long extent) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) {
        nb::python_error error;
        throw Unindexable{nb::cast<std::string>(nb::str(error.value()))};
    }
    Py_ssize_t length = PySlice_AdjustIndices(extent, &start, &stop, step);
    return {start, step, length};
}

// The positions an entry takes of an axis of `extent` entries, in the order
// it takes them (`axis` only names the axis in NumPy's words).
inline std::vector<long> positions_taken(const IndexEntry& entry, long extent, long axis) {
    std::vector<long> positions;
    if (entry.kind == Entry::slice) {
        SliceSpan span = span_of(entry.value, extent);
        for (Py_ssize_t k = 0; k < span.length; ++k) positions.push_back((long)(span.start + k * span.step));
        return positions;
    }
    if (entry.kind == Entry::mask) {
        long length = kit::as_long(entry.value.attr("shape")[0]);
        if (length != extent)
            throw Unindexable{"boolean index did not match indexed array along axis " + std::to_string(axis) +
                              "; size of axis is " + std::to_string(extent) +
                              " but size of corresponding boolean axis is " + std::to_string(length)};
        long position = 0;
        for (nb::handle taken : entry.value.attr("tolist")()) {
            if (nb::cast<bool>(taken)) positions.push_back(position);
            ++position;
        }
        return positions;
    }
    for (nb::handle value : entry.value.attr("tolist")()) {
        long position = nb::cast<long>(value);
        if (position < -extent || position >= extent)
            throw Unindexable{"index " + std::to_string(position) + " is out of bounds for axis " +
                              std::to_string(axis) + " with size " + std::to_string(extent)};
        positions.push_back(position < 0 ? position + extent : position);
    }
    return positions;
}

// Whether an entry leaves an axis whole and in order. It is judged on an
// axis one entry longer than the batch's, so that an index that would cut,
// reorder or drop entries shows, even where it keeps all of a short axis
// of the batch itself.
inline bool keeps_whole(const IndexEntry& entry, long extent) {
    if (entry.kind != Entry::slice) return false;
    SliceSpan span = span_of(entry.value, extent + 1);
    return span.start == 0 && span.step == 1 && span.length == extent + 1;
}

// The channels `index` selects along `channel_ix`, in the order it selects
// them (negative bounds, steps, lists, boolean masks), read from the shape
// and the index alone. The index must select along channel_ix and keep
// every other axis of the batch whole and in order.
inline std::vector<long> channels_selected(nb::handle np, const std::vector<long>& shape, long channel_ix,
                                           nb::handle index, const char* name, const Layout& layout) {
    const size_t axes = shape.size();
    std::string batch = "input " + shape_text(shape);
    try {
        std::vector<IndexEntry> entries = entries_per_axis(np, index, axes);
        // An entry that adds or drops an axis moves the channel axis, and one
        // that cuts another axis keeps part of the items or of their images:
        // either way the index selects more than channels.
        bool off_the_channel_axis = entries.size() != axes;
        for (size_t axis = 0; axis < entries.size() && !off_the_channel_axis; ++axis) {
            const IndexEntry& entry = entries[axis];
            bool one_axis_kept = entry.kind == Entry::slice ||
                                 ((entry.kind == Entry::integers || entry.kind == Entry::mask) &&
                                  nb::cast<long>(entry.value.attr("ndim")) == 1);
            off_the_channel_axis = !one_axis_kept ||
                                   ((long)axis != channel_ix && !keeps_whole(entry, shape[axis]));
        }
        if (off_the_channel_axis)
            kit::raise(PyExc_ValueError,
                       std::string(name) + " must select along channel_ix (" + std::to_string(channel_ix) +
                           ") alone and keep every other axis of " + batch + " whole and in order, got " +
                           repr_of(index) + ": " +
                           channel_axis_advice(layout, axes, channel_ix,
                                               std::string(name) == "alpha_slice" ? "3:" : ":3"));
        return positions_taken(entries[(size_t)channel_ix], shape[(size_t)channel_ix], channel_ix);
    } catch (Unindexable& fault) {
        kit::raise(PyExc_ValueError, std::string(name) + " cannot index " + batch + " along channel_ix (" +
                                         std::to_string(channel_ix) + "), got " + repr_of(index) + ": " +
                                         fault.reason);
    }
}

// The channels channel_slice and alpha_slice select, each in the order it
// selects them.
struct SelectedChannels {
    std::vector<long> colour, alpha;
};

// Where each channel of the start sits among the colour channels followed by
// the alpha ones, the order in which an alpha-only run joins an item's
// untouched colours and its optimised alpha: taken along the channel axis,
// these positions (a list) lay the joined item out as the start is, which the
// slices describe. None when the joined item is laid out so already. The two
// selections together take each channel once.
inline nb::object start_layout_positions(const SelectedChannels& selected) {
    std::vector<long> joined = selected.colour;
    joined.insert(joined.end(), selected.alpha.begin(), selected.alpha.end());
    std::vector<long> positions(joined.size());
    bool laid_out_so = true;
    for (size_t k = 0; k < joined.size(); ++k) {
        positions[(size_t)joined[k]] = (long)k;
        laid_out_so = laid_out_so && joined[k] == (long)k;
    }
    if (laid_out_so) return nb::none();
    nb::list listed;
    for (long position : positions) listed.append(position);
    return listed;
}

// ---------------------------------------------------------------------------
// Channels in messages

// At most this many runs of channels are written out; a message stays a
// few lines long whatever the channel axis holds.
inline constexpr size_t RUNS_WRITTEN = 8;

// The runs of consecutive channels (each run [first, last]).
inline std::vector<std::pair<long, long>> runs_of(const std::vector<long>& channels) {
    std::vector<std::pair<long, long>> runs;
    for (long channel : channels) {
        if (!runs.empty() && channel == runs.back().second + 1) runs.back().second = channel;
        else runs.push_back({channel, channel});
    }
    return runs;
}

// "[0, 1, 2]", "[3 to 223]", "[0, 2, 4, 6, 8, 10, 12, 14, … (112 channels)]".
inline std::string channel_list_text(const std::vector<long>& channels) {
    std::vector<std::pair<long, long>> runs = runs_of(channels);
    std::string text;
    size_t written = 0;
    for (size_t k = 0; k < runs.size() && written < RUNS_WRITTEN; ++k, ++written) {
        auto [first, last] = runs[k];
        if (!text.empty()) text += ", ";
        if (last - first >= 3) {
            text += std::to_string(first) + " to " + std::to_string(last);
            continue;
        }
        for (long channel = first; channel <= last; ++channel)
            text += (channel == first ? "" : ", ") + std::to_string(channel);
    }
    if (written < runs.size()) text += ", … (" + std::to_string(channels.size()) + " channels)";
    return "[" + text + "]";
}

inline std::string axis_text(const std::vector<long>& shape, long channel_ix) {
    return " of input " + shape_text(shape) + " along channel_ix (" + std::to_string(channel_ix) + ")";
}

// "channel 3 never", "channels 3 and 4 twice", "channels 3 to 223 never".
inline std::string fault_text(long first, long last, long times) {
    std::string how = times == 0 ? "never" : times == 2 ? "twice" : std::to_string(times) + " times";
    if (first == last) return "channel " + std::to_string(first) + " " + how;
    std::string joint = last == first + 1 ? " and " : " to ";
    return "channels " + std::to_string(first) + joint + std::to_string(last) + " " + how;
}

// ---------------------------------------------------------------------------
// Refusals

// What an alpha run needs besides its slices, said where a refusal sends a
// start with alpha channels to one: without transforms that lay the colours
// over a background by the alpha, the model meets the alpha channels.
inline const char* const ALPHA_TRANSFORMS = " and the transforms of get_transforms(..., alpha=True)";

// Whether `channels` are the leading channels of the axis, in order.
inline bool leads_in_order(const std::vector<long>& channels) {
    for (size_t k = 0; k < channels.size(); ++k)
        if (channels[k] != (long)k) return false;
    return true;
}

// Whether the channel axis holds an image's side rather than channels: more
// entries than an image has channels (RGBA's 4), while another axis after
// the batch holds few enough to be the channels. A batch in the other
// layout looks so; a grey start's RGB or RGBA channels, or many bands, do not.
inline bool holds_an_image_side(const std::vector<long>& shape, long channel_ix) {
    constexpr long IMAGE_CHANNELS = 4;
    if (shape[(size_t)channel_ix] <= IMAGE_CHANNELS) return false;
    for (size_t axis = 1; axis < shape.size(); ++axis)
        if ((long)axis != channel_ix && shape[axis] <= IMAGE_CHANNELS) return true;
    return false;
}

// The colour and the alpha channels together fill the channel axis, each
// channel once; the refusal names every channel taken otherwise, in runs.
inline void refuse_channels_not_taken_once(const std::vector<long>& shape, long channel_ix, const Layout& layout,
                                           const std::vector<long>& colour, const std::vector<long>& alpha,
                                           bool alpha_given) {
    std::vector<long> times((size_t)shape[(size_t)channel_ix], 0);
    for (const std::vector<long>* selection : {&colour, &alpha})
        for (long channel : *selection) ++times[(size_t)channel];
    std::vector<std::string> faults;
    size_t runs = 0;
    for (size_t first = 0; first < times.size();) {
        size_t last = first;
        while (last + 1 < times.size() && times[last + 1] == times[first]) ++last;
        if (times[first] != 1) {
            if (runs++ < RUNS_WRITTEN) faults.push_back(fault_text((long)first, (long)last, times[first]));
        }
        first = last + 1;
    }
    if (faults.empty()) return;
    std::string listed;
    for (size_t k = 0; k < faults.size(); ++k)
        listed += (k == 0 ? "" : k + 1 == faults.size() && runs == faults.size() ? " and " : ", ") + faults[k];
    if (runs > faults.size()) listed += ", …";
    std::string refusal = "channel_slice and alpha_slice must together select each channel" +
                          axis_text(shape, channel_ix) + " exactly once, but they select " + listed +
                          " (channel_slice selects " + channel_list_text(colour) + ", alpha_slice " +
                          (alpha_given ? channel_list_text(alpha) : std::string("is None")) + ")";
    long axis = layout.channel_axis(shape.size());
    if (channel_ix != axis)
        refusal += "; " + channel_axis_advice(layout, shape.size(), channel_ix, ":3");
    else if (!alpha_given && leads_in_order(colour)) {
        if (holds_an_image_side(shape, channel_ix))
            refusal += "; (" + std::string(layout.axes()) + ") is the layout " + layout.framework +
                       " takes, its channels on axis " + std::to_string(axis) + ", where input " + shape_text(shape) +
                       " holds " + std::to_string(times.size()) + " entries: lay the batch out so";
        else
            refusal += "; alpha channels go in alpha_slice (for example " +
                       layout.example(std::to_string(colour.size()) + ":") + ") with use_alpha=True or " +
                       "alpha_only=True" + ALPHA_TRANSFORMS + "; other channels the model does not take are cut " +
                       "from the start: pass " + layout.on_input(":" + std::to_string(colour.size()));
    }
    kit::raise(PyExc_ValueError, refusal);
}

// A run without alpha gives the model each item whole, in input order, at
// every step, while its untouched scores and its returned prototypes are cut
// through channel_slice: the two agree only when channel_slice selects the
// leading channels in order.
inline void refuse_colours_out_of_input_order(const std::vector<long>& shape, long channel_ix, const Layout& layout,
                                              const std::vector<long>& colour) {
    if (leads_in_order(colour)) return;
    std::string colours = ":" + std::to_string(colour.size());
    kit::raise(PyExc_ValueError,
               "channel_slice selects channels " + channel_list_text(colour) + axis_text(shape, channel_ix) +
                   ", but a run without alpha (use_alpha and alpha_only False) gives the model each item whole, "
                   "in input order, at every step, while its untouched scores and the returned prototypes are "
                   "cut through channel_slice: select the leading channels in order (for example " +
                   layout.example(colours) + ") and reorder the batch itself where the model takes another order");
}


// In a run without alpha the steps hand the model each item whole, its
// channels beyond channel_slice included, after `preprocessing`, while the
// untouched scores and the returned prototypes hand it the items cut through
// channel_slice: the model must take both. These say why it could not.
inline std::string whole_item_refusal(const std::vector<long>& shape, const Layout& layout, size_t colours,
                                      const std::string& cause) {
    return "the model cannot take a whole item of input " + shape_text(shape) + " after preprocessing (" + cause +
           "), and a run without alpha (use_alpha and alpha_only False) gives it each item whole at every step: "
           "pass use_alpha=True (or alpha_only=True) with both channel_slice and alpha_slice" + ALPHA_TRANSFORMS +
           ", or start from a batch of the model's channels, such as " + layout.on_input(":" + std::to_string(colours));
}

inline std::string cut_item_refusal(const std::vector<long>& shape, long channel_ix, const Layout& layout,
                                    const std::string& cause) {
    std::string every = ":" + std::to_string(shape[(size_t)channel_ix]);
    return "the model cannot take an item of input " + shape_text(shape) + " cut through channel_slice after "
           "preprocessing (" + cause + "), and a run without alpha (use_alpha and alpha_only False) scores the "
           "untouched items and returns its prototypes so cut, while its steps give the model each item whole: "
           "select every channel the model takes in channel_slice (for example " + layout.example(every) +
           "), or pass use_alpha=True (or alpha_only=True) with both channel_slice and alpha_slice" +
           ALPHA_TRANSFORMS;
}

}  // namespace prototype_loop
