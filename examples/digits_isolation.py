"""An isolation phase after a prototype phase, on a small PyTorch CNN.

Trains the digits CNN, runs the prototype phase of the prototype example, then,
on the same Logger, an isolation phase: a few real images of one digit (the
base digit), each optimised toward one of the digits that the base digit's
prototype excites most. Prints each item's target class before and after, and
the entanglement table rows the isolation images went to, then finishes the
run.

    python examples/digits_isolation.py [--base 3] [--items 3] [--steps 80]
"""
import argparse
import os

import numpy as np
import torch

from digits_data import most_entangled, report_isolation, report_prototypes
from digits_prototypes import CLASSES, load_digits_tensors, prototype_phase, run_config, train_digits_cnn


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", type=int, default=3, help="the digit whose real images are isolated")
    parser.add_argument("--items", type=int, default=3, help="how many real images of it (at most 9)")
    parser.add_argument("--steps", type=int, default=80, help="optimisation steps per phase")
    args = parser.parse_args()

    from korvex.common_utils.console import configure_logging
    from korvex.vision.generation import generator

    torch.set_num_threads(min(4, os.cpu_count() or 1))
    configure_logging()
    model = train_digits_cnn()
    # Isolation phases use isolation_lr. With logit_clamp on, the objectives
    # see every logit capped at the untouched input's, so they stop rewarding
    # a target logit once it reaches its untouched value (the model's own
    # logits are not bounded): switched off here, so that each item is pushed
    # toward a class it does not show yet.
    config = run_config(args.steps, "digits-isolation", isolation_lr=0.05, logit_clamp=False)
    logits, logger = prototype_phase(model, config)
    report_prototypes(CLASSES, logits, logger)

    targets = most_entangled(logger, args.base, args.items)
    images, labels = load_digits_tensors()
    items = images[labels == args.base][:len(targets)]
    target_mask = np.eye(10, dtype="float32")[targets]  # each item's target classes
    with torch.no_grad():
        logits_before = model(items).numpy()
    # base_classes names the prototype row these items come from, base_class_ix
    # its position in vision_config.target_classes; logger carries the run on.
    isolated, logits_after, logger = generator(config, model, target_mask, items, channel_slice=np.s_[:, :1],
                                               type="isolation", base_classes=[args.base],
                                               base_class_ix=CLASSES.index(args.base), logger=logger)
    report_isolation(args.base, targets, logits_before, logits_after, logger)
    logger.finish()


if __name__ == "__main__":
    main()
