/*
 * Supplies the catalog text the program starts from, which CatalogStore::open parses and installs
 * as the baseline that every signed update must beat by version.
 */
#include <engine_core/catalog/catalog.hpp>

namespace engine_core::catalog {

// The catalog the program ships with; trusted as it is, never signature-checked.
std::string_view builtin_catalog_text() {
  static constexpr std::string_view text = R"json({
  "format": 2,
  "version": 1,
  "families": [
    {
      "id": "qwen3.5",
      "name": "Qwen 3.5",
      "models": [
        {
          "id": "qwen3.5-0.8b",
          "name": "Qwen3.5 0.8B",
          "tag": "qwen3.5:0.8b",
          "sizeGb": 1.2,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3.5",
          "description": "Smallest Qwen3.5. Fast drafts and simple edits on any machine."
        },
        {
          "id": "qwen3.5-2b",
          "name": "Qwen3.5 2B",
          "tag": "qwen3.5:2b-q4_K_M",
          "sizeGb": 1.9,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3.5",
          "description": "Light model for laptops without a dedicated GPU."
        },
        {
          "id": "qwen3.5-4b",
          "name": "Qwen3.5 4B",
          "tag": "qwen3.5:4b-q4_K_M",
          "sizeGb": 3.3,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3.5",
          "description": "Good balance of speed and quality for 6–8 GB GPUs."
        },
        {
          "id": "qwen3.5-9b",
          "name": "Qwen3.5 9B",
          "tag": "qwen3.5:9b-q4_K_M",
          "sizeGb": 6.6,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3.5",
          "description": "Best all-round Qwen3.5 for coding agents on 10–12 GB GPUs."
        },
        {
          "id": "qwen3.5-27b",
          "name": "Qwen3.5 27B",
          "tag": "qwen3.5:27b-q4_K_M",
          "sizeGb": 17,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3.5",
          "description": "Dense 27B. Strong reasoning; needs a 24 GB GPU."
        },
        {
          "id": "qwen3.5-35b-a3b",
          "name": "Qwen3.5 35B A3B",
          "tag": "qwen3.5:35b-a3b-q4_K_M",
          "sizeGb": 22,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3.5",
          "description": "MoE with 3B active parameters. Fast for its size."
        }
      ]
    },
    {
      "id": "qwen3-vl",
      "name": "Qwen3 Vision",
      "models": [
        {
          "id": "qwen3-vl-2b",
          "name": "Qwen3 Vision 2B Instruct",
          "tag": "qwen3-vl:2b-instruct-q4_K_M",
          "sizeGb": 1.9,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3-vl",
          "description": "Reads screenshots and UI mockups. Text and image input."
        },
        {
          "id": "qwen3-vl-4b",
          "name": "Qwen3 Vision 4B Instruct",
          "tag": "qwen3-vl:4b-instruct-q4_K_M",
          "sizeGb": 3.3,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3-vl",
          "description": "Multimodal model for text and vision tasks."
        },
        {
          "id": "qwen3-vl-8b",
          "name": "Qwen3 Vision 8B Instruct",
          "tag": "qwen3-vl:8b-instruct-q4_K_M",
          "sizeGb": 6.1,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3-vl",
          "description": "Stronger vision and coding. Needs a 10 GB GPU."
        },
        {
          "id": "qwen3-vl-30b-a3b",
          "name": "Qwen3 Vision 30B A3B Instruct",
          "tag": "qwen3-vl:30b-a3b-instruct-q4_K_M",
          "sizeGb": 20,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/qwen3-vl",
          "description": "MoE vision model with 3B active parameters."
        }
      ]
    },
    {
      "id": "gemma4",
      "name": "Gemma 4",
      "models": [
        {
          "id": "gemma4-e2b",
          "name": "Gemma4 E2B",
          "tag": "gemma4:e2b-it-q4_K_M",
          "sizeGb": 4.6,
          "vision": true,
          "maxContext": 131072,
          "link": "https://ollama.com/library/gemma4",
          "description": "Effective 2B model built for on-device use. Multimodal."
        },
        {
          "id": "gemma4-e4b",
          "name": "Gemma4 E4B",
          "tag": "gemma4:e4b-it-q4_K_M",
          "sizeGb": 6.6,
          "vision": true,
          "maxContext": 131072,
          "link": "https://ollama.com/library/gemma4",
          "description": "Effective 4B model. Multimodal."
        },
        {
          "id": "gemma4-12b",
          "name": "Gemma4 12B",
          "tag": "gemma4:12b-it-q4_K_M",
          "sizeGb": 8,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/gemma4",
          "description": "Dense 12B. Good quality on 12 GB GPUs."
        },
        {
          "id": "gemma4-26b-a4b",
          "name": "Gemma4 26B A4B",
          "tag": "gemma4:26b-a4b-it-q4_K_M",
          "sizeGb": 18,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/gemma4",
          "description": "MoE with 4B active parameters. Multimodal."
        },
        {
          "id": "gemma4-31b",
          "name": "Gemma4 31B",
          "tag": "gemma4:31b-it-q4_K_M",
          "sizeGb": 20,
          "vision": true,
          "maxContext": 262144,
          "link": "https://ollama.com/library/gemma4",
          "description": "Largest dense Gemma 4. Needs a 24 GB GPU."
        }
      ]
    },
    {
      "id": "liquid",
      "name": "Liquid AI",
      "models": [
        {
          "id": "lfm2.5-8b-a1b",
          "name": "LFM2.5 8B A1B",
          "tag": "lfm2.5:8b-a1b-q4_K_M",
          "sizeGb": 5.2,
          "vision": false,
          "maxContext": 32768,
          "link": "https://ollama.com/library/lfm2.5",
          "description": "Edge model built for fast, reliable tool calling."
        },
        {
          "id": "lfm2-24b-a2b",
          "name": "LFM2 24B A2B",
          "tag": "lfm2:24b-q4_K_M",
          "sizeGb": 14,
          "vision": false,
          "maxContext": 32768,
          "link": "https://ollama.com/library/lfm2",
          "description": "24B MoE with 2B active parameters."
        }
      ]
    }
  ]
}
)json";
  // The view refers to static storage, so callers may keep it for the life of the program; with no
  // publishedAt in the text, the status starts without a publication date.
  return text;
}

}  // namespace engine_core::catalog
