"""Per-step cost of the TensorFlow generator against a plain hand-written
TensorFlow loop doing the same work, run in the same process: the untouched
input's logits, then per step and item a gradient tape over the transforms and
the model, the default logit objective, the gradient and an Adam step, then
the final inputs' logits. No logging (verbosity 0), no blur, no range test.

Prints the best per-step time of each and the median ratio of timed pairs
(generator / plain loop), on
the small digits CNN and on a randomly initialised Keras MobileNetV2 at
224 x 224. Targets: at most 1.10 and 1.05.

    scripts/dev python bench/synthesis_tf_overhead.py [--repeat 7]
"""
import argparse
import os
import sys
import tempfile
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
os.environ.setdefault("WANDB_MODE", "disabled")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import keras  # noqa: E402

from korvex.common_utils.config import Config, UserConfig, VisionConfig  # noqa: E402
from korvex.vision import synthesis_tf  # noqa: E402
from korvex.vision.criteria_tf import logit_objective  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import models_tf  # noqa: E402


def plain_loop(model, target_mask, images, steps, lr):
    """What a user would write by hand for the same prototypes."""
    target_mask = tf.convert_to_tensor(target_mask, dtype=tf.float32)
    images = tf.convert_to_tensor(images, dtype=tf.float32)
    model.trainable = False
    orig_logits = tf.stop_gradient(model(images))  # noqa: F841 (the generator computes them too)
    variables = [tf.Variable(images[ix:ix + 1], trainable=True) for ix in range(len(images))]
    optimisers = [keras.optimizers.Adam(learning_rate=lr) for _ in variables]
    weights = tf.ones([1, 1])
    for _ in range(steps):
        for ix, x in enumerate(variables):
            with tf.GradientTape() as tape:
                tape.watch(x)
                logits = model(x)
                loss = tf.reduce_sum(tf.stack([logit_objective(logits=logits, target_mask=target_mask[ix:ix + 1])])
                                     * weights)
            grads = tape.gradient(loss, x)
            optimisers[ix].apply_gradients([(grads, x)])
    final_inputs = tf.concat([tf.identity(x) for x in variables], 0)
    return final_inputs.numpy(), model(final_inputs).numpy()


def with_generator(model, target_mask, images, steps, lr):
    config = Config(
        user_config=UserConfig(device="cpu", verbose=0),
        vision_config=VisionConfig(max_steps=steps, log_freq=steps + 1, lr=lr, find_lr_steps=0, mode="tf",
                                   use_blur=False, input_dim=images.shape[1:3], channel_ix=3,
                                   target_classes=list(np.argmax(target_mask, -1)),
                                   target_class_ix=list(np.argmax(target_mask, -1))),
    )
    final_inputs, final_logits, logger = synthesis_tf.generator(
        config, model, target_mask, images, channel_slice=np.s_[..., :images.shape[-1]])
    logger.finish()
    return final_inputs, final_logits


def per_step_seconds(run, model, target_mask, images, steps, lr):
    """One run's time divided by the item-steps it took."""
    start = time.perf_counter()
    run(model, target_mask, images, steps, lr)
    return (time.perf_counter() - start) / (steps * len(images))


def compare(name, model, images, steps, repeat, lr=0.05):
    classes = model.output_shape[-1]
    target_mask = np.eye(classes, dtype="float32")[np.arange(len(images)) % classes]
    # Trace the graph functions and build the optimisers once for both.
    plain_loop(model, target_mask, images, 2, lr)
    with_generator(model, target_mask, images, 2, lr)
    # Runs in pairs, the order alternating, so that a slow spell of a shared
    # machine hits both alike; the ratio is the median of the pairs' ratios.
    generator_times, plain_times, ratios = [], [], []
    for pair in range(repeat):
        runs = [with_generator, plain_loop] if pair % 2 == 0 else [plain_loop, with_generator]
        times = {run: per_step_seconds(run, model, target_mask, images, steps, lr) for run in runs}
        generator_times.append(times[with_generator])
        plain_times.append(times[plain_loop])
        ratios.append(times[with_generator] / times[plain_loop])
    ratio = float(np.median(ratios))
    print(f"{name:<22} generator {min(generator_times) * 1e3:8.2f} ms/step   plain loop "
          f"{min(plain_times) * 1e3:8.2f} ms/step   ratio {ratio:.3f} (median of {repeat} pairs)")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="timed pairs per model")
    args = parser.parse_args()
    os.chdir(tempfile.mkdtemp(prefix="korvex-bench-"))  # the Logger's folder goes here

    rng = np.random.default_rng(0)
    digits = models_tf.build_digits_cnn()
    compare("digits CNN (8x8)", digits, rng.uniform(0.4, 0.6, (4, 8, 8, 1)).astype("float32"), steps=50,
            repeat=args.repeat)

    mobilenet = keras.applications.MobileNetV2(weights=None, input_shape=(224, 224, 3),
                                               classifier_activation=None)
    compare("MobileNetV2 (224x224)", mobilenet, rng.uniform(-1, 1, (1, 224, 224, 3)).astype("float32"),
            steps=8, repeat=args.repeat)


if __name__ == "__main__":
    main()
