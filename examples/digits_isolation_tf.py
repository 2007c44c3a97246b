"""An isolation phase after a prototype phase, on a small Keras CNN, on TensorFlow.

The TensorFlow twin of digits_isolation.py: trains the digits CNN, runs the
prototype phase of the TensorFlow prototype example, then, on the same Logger,
an isolation phase that optimises a few real images of one digit toward the
digits that its prototype excites most. Prints each item's target class before
and after, and the entanglement table rows the isolation images went to, then
finishes the run.

    python examples/digits_isolation_tf.py [--base 3] [--items 3] [--steps 60]
"""
import argparse
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
from digits_data import load_digits_images, most_entangled, report_isolation, report_prototypes  # noqa: E402
from digits_prototypes_tf import CLASSES, prototype_phase, run_config, train_digits_cnn  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", type=int, default=3, help="the digit whose real images are isolated")
    parser.add_argument("--items", type=int, default=3, help="how many real images of it (at most 9)")
    parser.add_argument("--steps", type=int, default=60, help="optimisation steps per phase")
    args = parser.parse_args()

    from korvex.common_utils.console import configure_logging
    from korvex.vision.synthesis_tf import generator

    configure_logging()
    model = train_digits_cnn()
    # As on PyTorch: isolation_lr for the isolation phase, and no logit clamp
    # (which caps the logits the objectives see at the untouched input's), so
    # that each item is pushed toward a class it does not show yet.
    config = run_config(args.steps, "digits-isolation-tf", isolation_lr=0.05, logit_clamp=False)
    logits, logger = prototype_phase(model, config)
    report_prototypes(CLASSES, logits, logger)

    targets = most_entangled(logger, args.base, args.items)
    images, labels = load_digits_images()
    items = images[labels == args.base][:len(targets), :, :, None]  # batch, height, width, channels
    target_mask = np.eye(10, dtype="float32")[targets]  # each item's target classes
    logits_before = model(items, training=False).numpy()
    isolated, logits_after, logger = generator(config, model, target_mask, items, channel_slice=np.s_[..., :1],
                                               type="isolation", base_classes=[args.base],
                                               base_class_ix=CLASSES.index(args.base), logger=logger)
    report_isolation(args.base, targets, logits_before, logits_after, logger)
    logger.finish()


if __name__ == "__main__":
    main()
