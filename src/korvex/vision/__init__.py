"""Image-model tooling: transforms, objectives, prototype generation, saliency."""
