// Host inspection: operating-system family, system facts, GPU inventory, CUDA probe.
namespace inspect {}
