"""The objectives on both frameworks: korvex.vision.criteria_tf (TensorFlow
graph functions) and its PyTorch twin korvex.vision.objectives.

Every golden case runs through both and must give the same value."""
import math

import numpy as np
import pytest
import tensorflow as tf
import torch

from korvex.vision import criteria_tf, objectives

OBJECTIVES = {
    "cs_objective": ("logits", "target_mask"),
    "ce_objective": ("logits", "target_mask"),
    "logit_objective": ("logits", "target_mask"),
    "combined_logit_objective": ("logits", "target_mask"),
    "prob_objective": ("logits", "target_mask"),
    "combined_objective": ("logits", "target_mask"),
    "log_prob_objective": ("logits", "target_mask"),
    "minimise_logit_variance": ("input", "logits"),
    "minimise_prob_variance": ("input", "logits"),
    "minimise_prob_range": ("input", "logits"),
    "minimise_logit_range": ("input", "logits"),
    "minimise_diff": ("input", "orig_input"),
    "alpha_objective": ("alpha",),
    "masked_alpha_objective": ("alpha", "alpha_mask"),
    "maximise_diversity": ("logits", "all_logits", "target_mask"),
    "minimise_hf": ("input",),
    "minimise_alpha_hf": ("alpha",),
    "minimise_var": ("input",),
}


def a(*rows):
    return np.array(rows, dtype=np.float32)


def to_tf(value):
    return tf.constant(value) if isinstance(value, np.ndarray) else value


def to_pt(value):
    return torch.tensor(value) if isinstance(value, np.ndarray) else value


def run_tf(name, **kwargs):
    return getattr(criteria_tf, name)(**{k: to_tf(v) for k, v in kwargs.items()}).numpy()


def run_pt(name, **kwargs):
    return getattr(objectives, name)(**{k: to_pt(v) for k, v in kwargs.items()}).detach().numpy()


ZEROS4 = a([0, 0, 0, 0])
COLUMNS = np.tile(np.arange(4, dtype=np.float32), (4, 1)).reshape(1, 4, 4, 1)
CHECKER = (np.indices((4, 4)).sum(0) % 2 * 2 - 1).astype(np.float32).reshape(1, 4, 4, 1)
BATCH_RAMP = np.broadcast_to(np.arange(8, dtype=np.float32).reshape(8, 1, 1, 1), (8, 4, 4, 3)).copy()
ROW_RAMP = np.broadcast_to(np.arange(4, dtype=np.float32).reshape(1, 4, 1, 1), (8, 4, 4, 3)).copy()
CHANNEL_RAMP = np.broadcast_to(np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1), (1, 3, 5, 5)).copy()
LAST_AXIS_RAMP = np.broadcast_to(np.arange(5, dtype=np.float32), (1, 3, 5, 5)).copy()
IMAGE = np.random.default_rng(0).normal(size=(1, 4, 4, 3)).astype(np.float32)
HALF_MASK = np.concatenate([np.ones((1, 2, 4, 1)), np.zeros((1, 2, 4, 1))], axis=1).astype(np.float32)
DIVERSE = a([2, 9, 0, 1], [0, 4, 2, 0], [4, -7, 0, 2], [1, 0, -1, 3])

# (objective, arguments, expected value)
GOLDEN = [
    pytest.param("logit_objective", dict(logits=a([1, 2, 3, 4]), target_mask=a([0, 1, 0, 1])), [-1.5],
                 id="logit"),
    pytest.param("combined_logit_objective", dict(logits=a([1, 2, 3, 4]), target_mask=a([0, 1, 0, 1])), [-5.0],
                 id="combined_logit"),
    pytest.param("prob_objective", dict(logits=ZEROS4, target_mask=a([0, 0, 1, 0])), [-0.25], id="prob"),
    pytest.param("ce_objective", dict(logits=ZEROS4, target_mask=a([0, 0, 1, 0])), [math.log(4)], id="ce"),
    pytest.param("ce_objective", dict(logits=a([0, 1, 2, 0]), target_mask=a([0, 1, 1, 0])),
                 [-math.log(math.e / (2 + math.e + math.e ** 2))], id="ce counts the first target only"),
    pytest.param("combined_objective", dict(logits=ZEROS4, target_mask=a([0, 0, 1, 0])), [math.log(4)],
                 id="combined"),
    pytest.param("cs_objective", dict(logits=a([3, 8, 3, 8]), target_mask=a([0, 1, 0, 1])), [-1.0],
                 id="cs proportional"),
    pytest.param("cs_objective", dict(logits=a([5, 5, 5, 5]), target_mask=a([0, 1, 0, 1])), [0.0],
                 id="cs equal logits"),
    pytest.param("cs_objective", dict(logits=a([1, 2, 3, 4]), target_mask=a([0, 0, 0, 1])), [-3 / math.sqrt(14)],
                 id="cs shifted by the minimum"),
    pytest.param("cs_objective", dict(logits=a([3, 8, 3, 8], [1, 2, 3, 4]), target_mask=a([0, 1, 0, 1], [0, 0, 0, 1])),
                 [-1.0, -3 / math.sqrt(14)], id="cs rows apart"),
    pytest.param("logit_objective", dict(logits=a([1, 2, 3, 4], [4, 0, 0, 0]), target_mask=a([0, 1, 0, 1], [1, 0, 0, 0])),
                 [-1.5, -1.0], id="logit rows apart"),
    pytest.param("log_prob_objective", dict(logits=ZEROS4, target_mask=a([1, 1, 0, 0])), [2 * math.log(4)],
                 id="log_prob masked classes add nothing"),
    pytest.param("log_prob_objective", dict(logits=a([0, math.log(3)]), target_mask=a([1, 1])),
                 [-math.log(0.25) - math.log(0.75)], id="log_prob full mask"),
    pytest.param("maximise_diversity", dict(logits=a([1, 5, 2, 0]), all_logits=a([1, 5, 2, 0]),
                                            target_mask=a([0, 1, 0, 0])), [0.0], id="diversity itself"),
    pytest.param("maximise_diversity", dict(logits=a([0, 5, 0, 0]), all_logits=a([0, 5, 0, 0]),
                                            target_mask=a([0, 1, 0, 0])), [1.0], id="diversity zero profile"),
    pytest.param("maximise_diversity", dict(logits=a([1, 5, 2, 0]), all_logits=a([1, 5, 2, 0], [2, 0, 1, 3]),
                                            target_mask=a([0, 1, 0, 0])), [1 - (1 + 4 / math.sqrt(70)) / 2],
                 id="diversity two rows"),
    pytest.param("maximise_diversity", dict(logits=a([-1, 5, -3, 0]), all_logits=a([-1, 5, -3, 0], [0, 0, 0, 0]),
                                            target_mask=a([0, 1, 0, 0])), [0.5], id="diversity shift fills target"),
    pytest.param("maximise_diversity", dict(logits=DIVERSE[:1], all_logits=DIVERSE, target_mask=a([0, 1, 0, 0])),
                 [1 - (1 + 0 + 1 + 8 / math.sqrt(105)) / 4], id="diversity four rows"),
    pytest.param("minimise_logit_variance", dict(input=IMAGE, logits=a([1, 2, 3, 4])), [1.25], id="logit variance"),
    pytest.param("minimise_logit_range", dict(input=IMAGE, logits=a([1, 2, 3, 4])), [3.0], id="logit range"),
    pytest.param("minimise_prob_range", dict(input=IMAGE, logits=a([0, math.log(3)])), [0.5], id="prob range"),
    pytest.param("minimise_prob_variance", dict(input=IMAGE, logits=a([0, math.log(3)])), [1 / 16],
                 id="prob variance"),
    pytest.param("minimise_prob_variance", dict(input=IMAGE, logits=a([7, 7, 7, 7])), [0.0], id="equal logits"),
    pytest.param("minimise_logit_range", dict(input=IMAGE, logits=a([7])), [0.0], id="single class"),
    pytest.param("minimise_logit_range", dict(input=np.zeros((2, 3), np.float32), logits=a([1, 2, 3, 4], [0, 0, 0, 9], [5, 0, 0, 0])),
                 [3.0, 9.0], id="rows past the items ignored"),
    pytest.param("minimise_diff", dict(input=IMAGE, orig_input=IMAGE), [0.0], id="diff none"),
    pytest.param("minimise_diff", dict(input=IMAGE + 0.5, orig_input=IMAGE), [0.5], id="diff half"),
    pytest.param("alpha_objective", dict(alpha=np.zeros((1, 4, 4, 1), np.float32)), [0.5], id="alpha zero"),
    pytest.param("alpha_objective", dict(alpha=np.full((1, 4, 4, 1), -50, np.float32)), [0.0], id="alpha low"),
    pytest.param("masked_alpha_objective", dict(alpha=IMAGE, alpha_mask=np.ones_like(IMAGE)), [0.0],
                 id="masked alpha all freed"),
    pytest.param("masked_alpha_objective", dict(alpha=np.zeros((1, 4, 4, 1), np.float32), alpha_mask=HALF_MASK),
                 [0.25], id="masked alpha half freed"),
    pytest.param("minimise_hf", dict(input=np.ones((1, 4, 4, 3), np.float32)), [0.0], id="hf constant"),
    pytest.param("minimise_hf", dict(input=COLUMNS), [0.75], id="hf columns wrap around"),
    pytest.param("minimise_hf", dict(input=CHECKER), [2.0], id="hf checkerboard"),
    pytest.param("minimise_hf", dict(input=BATCH_RAMP), [3.5] + [0.5] * 7, id="hf batch axis ranks"),
    pytest.param("minimise_hf", dict(input=ROW_RAMP), [0.0] * 8, id="hf equal extents later axis wins"),
    pytest.param("minimise_hf", dict(input=CHANNEL_RAMP), [0.0], id="hf channels first"),
    pytest.param("minimise_hf", dict(input=LAST_AXIS_RAMP), [0.8], id="hf last axis"),
    pytest.param("minimise_alpha_hf", dict(alpha=COLUMNS), [0.75], id="alpha hf"),
    pytest.param("minimise_var", dict(input=np.ones((1, 2, 2, 1), np.float32)), [0.0], id="var constant"),
    pytest.param("minimise_var", dict(input=a([0, 0, 1, 1], [5, 5, 5, 5])), [0.25, 0.0], id="var per item"),
]


@pytest.mark.parametrize("name, kwargs, expected", GOLDEN)
def test_golden_values_on_both_frameworks(name, kwargs, expected):
    on_tf, on_pt = run_tf(name, **kwargs), run_pt(name, **kwargs)
    assert on_tf.shape == on_pt.shape == (len(expected),)
    np.testing.assert_allclose(on_tf, expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(on_pt, on_tf, rtol=1e-5, atol=1e-6)


def generator_keywords(rng):
    """The keywords the generators pass, for one item of a three-item run."""
    item = rng.normal(size=(1, 6, 6, 4)).astype(np.float32)
    logits = rng.normal(size=(1, 5)).astype(np.float32)
    keywords = dict(
        input=item,
        all_inputs=rng.normal(size=(3, 6, 6, 4)).astype(np.float32),
        orig_logits=rng.normal(size=(1, 5)).astype(np.float32),
        all_logits=np.concatenate([logits, rng.normal(size=(2, 5)).astype(np.float32)]),
        logits=logits,
        target_mask=a([0, 1, 0, 0, 1]),
        alpha_mask=(rng.random(size=(1, 6, 6, 1)) > 0.5).astype(np.float32),
        alpha=item[..., 3:],
        orig_input=rng.normal(size=(1, 6, 6, 4)).astype(np.float32),
    )
    return keywords


@pytest.mark.parametrize("run", [run_tf, run_pt], ids=["tf", "pt"])
@pytest.mark.parametrize("name", OBJECTIVES)
def test_further_keywords_are_ignored(name, run):
    keywords = generator_keywords(np.random.default_rng(1))
    own = {k: keywords[k] for k in OBJECTIVES[name]}
    np.testing.assert_array_equal(run(name, **keywords), run(name, **own))
    if "alpha_mask" not in own and "all_inputs" not in own:
        np.testing.assert_array_equal(run(name, **own, all_inputs=[], alpha_mask=None), run(name, **own))


@pytest.mark.parametrize("module", [criteria_tf, objectives], ids=["tf", "pt"])
@pytest.mark.parametrize("name", OBJECTIVES)
def test_missing_or_surplus_arguments_are_refused(name, module):
    keywords = generator_keywords(np.random.default_rng(2))
    convert = to_tf if module is criteria_tf else to_pt
    own = [convert(keywords[k]) for k in OBJECTIVES[name]]
    objective = getattr(module, name)
    np.testing.assert_array_equal(np.asarray(objective(*own)), np.asarray(objective(**dict(zip(OBJECTIVES[name], own)))))
    missing = OBJECTIVES[name][-1]
    count = len(OBJECTIVES[name])
    message = missing if module is criteria_tf else (
        rf"^{name}\(\) takes exactly {count} positional argument{'s' * (count > 1)} \({count - 1} given\)$")
    with pytest.raises(TypeError, match=message):
        objective(**{k: v for k, v in zip(OBJECTIVES[name], own) if k != missing})
    with pytest.raises(TypeError):
        objective(*own, own[0])


@pytest.mark.parametrize("run", [run_tf, run_pt], ids=["tf", "pt"])
def test_masked_alpha_objective_without_a_mask_names_it(run):
    with pytest.raises(ValueError, match="alpha_mask"):
        run("masked_alpha_objective", alpha=np.zeros((1, 4, 4, 1), np.float32), alpha_mask=None)


@pytest.mark.parametrize("run", [run_tf, run_pt], ids=["tf", "pt"])
@pytest.mark.parametrize("shape, message", [((3,), "need more than 1 value to unpack"),
                                            ((), "need more than 0 values to unpack")], ids=["1-D", "scalar"])
def test_hf_needs_two_axes(run, shape, message):
    with pytest.raises(ValueError, match=message):
        run("minimise_hf", input=np.zeros(shape, np.float32))


@pytest.mark.parametrize("run", [run_tf, run_pt], ids=["tf", "pt"])
def test_spread_objectives_refuse_fewer_rows_than_items(run):
    with pytest.raises(Exception, match=r"indices\[1\] = 1 is not in|exceeds dimension size"):
        run("minimise_logit_range", input=np.zeros((2, 3), np.float32), logits=a([1, 2, 3, 4]))


# Arguments that the optimisation differentiates through.
SOURCES = ("input", "logits", "alpha", "all_logits")


def test_tf_losses_stack_and_have_finite_gradients():
    keywords = {k: to_tf(v) for k, v in generator_keywords(np.random.default_rng(3)).items()}
    keywords["target_mask"] = tf.constant([[0.0, 1.0, 0.0, 0.0, 0.0]])  # zeros: log_prob must stay finite
    variables = {k: tf.Variable(keywords[k]) for k in SOURCES}
    with tf.GradientTape(persistent=True) as tape:
        losses = {name: getattr(criteria_tf, name)(**{**keywords, **variables}) for name in OBJECTIVES}
        total = tf.reduce_sum(tf.stack(list(losses.values())) * tf.ones((len(OBJECTIVES), 1)))
    assert total.shape == () and np.isfinite(total.numpy())
    for name, loss in losses.items():
        assert loss.shape == (1,), name
        gradients = [g for g in tape.gradient(loss, list(variables.values())) if g is not None]
        assert gradients, name
        assert all(np.isfinite(tf.convert_to_tensor(g).numpy()).all() for g in gradients), name


def test_pt_losses_stack_and_have_finite_gradients():
    raw = generator_keywords(np.random.default_rng(3))
    keywords = {k: to_pt(v) for k, v in raw.items()}
    keywords["target_mask"] = torch.tensor([[0.0, 1.0, 0.0, 0.0, 0.0]])
    for name in OBJECTIVES:
        leaves = {k: keywords[k].clone().requires_grad_() for k in SOURCES}
        loss = getattr(objectives, name)(**{**keywords, **leaves})
        assert loss.shape == (1,), name
        torch.stack([loss, loss]).sum().backward()
        gradients = [leaf.grad for leaf in leaves.values() if leaf.grad is not None]
        assert gradients, name
        assert all(torch.isfinite(g).all() for g in gradients), name


def test_diversity_gradient_reaches_the_item_and_every_row():
    rng = np.random.default_rng(4)
    logits, others = rng.normal(size=(1, 6)).astype(np.float32), rng.normal(size=(3, 6)).astype(np.float32)
    mask = a([0, 0, 1, 0, 0, 0])
    item, rows = tf.Variable(logits), tf.Variable(np.concatenate([logits, others]))
    with tf.GradientTape() as tape:
        loss = criteria_tf.maximise_diversity(logits=item, all_logits=rows, target_mask=tf.constant(mask))
    tf_item, tf_rows = tape.gradient(loss, [item, rows])
    pt_item = torch.tensor(logits, requires_grad=True)
    pt_rows = torch.tensor(np.concatenate([logits, others]), requires_grad=True)
    objectives.maximise_diversity(logits=pt_item, all_logits=pt_rows, target_mask=torch.tensor(mask)).sum().backward()
    np.testing.assert_allclose(pt_item.grad.numpy(), tf_item.numpy(), rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(pt_rows.grad.numpy(), tf_rows.numpy(), rtol=1e-4, atol=1e-6)
    assert np.all(tf_rows.numpy()[:, 2] == 0), "a target class takes no gradient"
    assert np.all(np.abs(tf_rows.numpy()).sum(axis=1) > 0)


def test_module_names():
    public = [n for n in vars(criteria_tf) if not n.startswith("_")]
    assert public == ["tf", "normalise_each", "np", "cosine_similarity", *OBJECTIVES]
    assert all(hasattr(getattr(criteria_tf, n), "get_concrete_function") for n in OBJECTIVES)
    # The generator takes these names from its other imports; a star import
    # of the PyTorch objectives must not replace them.
    assert sorted(n for n in vars(objectives) if not n.startswith("_")) == sorted(OBJECTIVES)
